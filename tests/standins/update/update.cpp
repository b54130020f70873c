// A signed update for tests, made with libsodium and libarchive as the maker's tools would.
#include "tavrin/standins/update.hpp"

#include <algorithm>
#include <fstream>
#include <stdexcept>

#include <archive.h>
#include <archive_entry.h>
#include <fmt/format.h>
#include <sodium.h>

#include "tavrin/common/encoding.hpp"
#include "tavrin/common/json.hpp"

namespace tavrin::standins {
namespace fs = std::filesystem;

namespace {

// Makes missing parent folders first, so callers can name files in sub-folders that do not exist
// yet. An existing file is replaced.
void write_file(const fs::path& path, std::string_view bytes) {
  fs::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  // A failed open also leaves the stream in a failed state, so it is reported here too.
  if (!out) throw std::runtime_error("cannot write " + path.string());
}

}  // namespace

std::string UpdateKey::public_base64() const {
  // 2 + 8 + 32 = 42 bytes, which become 56 base64 characters without padding.
  Bytes raw{'E', 'd'};
  raw.insert(raw.end(), key_id.begin(), key_id.end());
  raw.insert(raw.end(), public_key.begin(), public_key.end());
  return to_base64(raw);
}

UpdateKey make_update_key() {
  // A repeated call returns 1, not an error, so making several keys in one program works.
  if (sodium_init() < 0) throw std::runtime_error("libsodium does not start");
  UpdateKey key;
  crypto_sign_keypair(key.public_key.data(), key.secret_key.data());
  // The id is random, not derived from the key. It goes unchanged into the public key and every
  // signature, which is how a verifier pairs the two.
  randombytes_buf(key.key_id.data(), key.key_id.size());
  return key;
}

std::string minisign_signature(const UpdateKey& key, std::span<const std::uint8_t> data,
                               bool legacy) {
  std::array<std::uint8_t, 64> sig{};
  if (legacy) {
    crypto_sign_detached(sig.data(), nullptr, data.data(), data.size(), key.secret_key.data());
  } else {
    std::array<std::uint8_t, 64> hash{};
    // Unkeyed BLAKE2b with the full 64-byte output. The signature then covers this hash, not the
    // data.
    crypto_generichash(hash.data(), hash.size(), data.data(), data.size(), nullptr, 0);
    crypto_sign_detached(sig.data(), nullptr, hash.data(), hash.size(), key.secret_key.data());
  }
  // The second letter tells a verifier which form was signed, so it must agree with the branch
  // above. The line holds 2 + 8 + 64 = 74 bytes.
  Bytes line{'E', static_cast<std::uint8_t>(legacy ? 'd' : 'D')};
  line.insert(line.end(), key.key_id.begin(), key.key_id.end());
  line.insert(line.end(), sig.begin(), sig.end());
  const std::string trusted = "timestamp:1700000000\tfile:installer\thashed";
  // The second signature covers the 64 raw signature bytes followed by the trusted comment without
  // its "trusted comment: " prefix. It ties the comment to this signature: a change to either
  // breaks it.
  Bytes global(sig.begin(), sig.end());
  global.insert(global.end(), trusted.begin(), trusted.end());
  std::array<std::uint8_t, 64> global_sig{};
  crypto_sign_detached(global_sig.data(), nullptr, global.data(), global.size(),
                       key.secret_key.data());
  return fmt::format(
      "untrusted comment: signature from minisign secret key\n{}\ntrusted comment: {}\n{}\n",
      to_base64(line), trusted, to_base64(global_sig));
}

std::string minisign_signature(const UpdateKey& key, std::string_view data, bool legacy) {
  return minisign_signature(key, as_bytes(data), legacy);
}

std::string channel_json(std::string_view version, std::string_view notes, std::string_view url,
                         std::string_view signature) {
  // Doubled braces are literal ones to fmt. The four text placeholders have no quotes around them,
  // since json::quote supplies them along with the escaping.
  return fmt::format(
      R"({{"version": {}, "notes": {}, "pub_date": "2026-12-01T00:00:00Z", "url": {}, "signature": {}}})",
      json::quote(version), json::quote(notes), json::quote(url), json::quote(signature));
}

std::string channel_signature(const UpdateKey& key, std::string_view bytes, bool legacy) {
  // The whole four-line signature text is encoded again, so a reader decodes base64 twice: once
  // for the file, then for the lines in it.
  return to_base64(as_bytes(minisign_signature(key, bytes, legacy)));
}

void write_update_folder(const fs::path& folder, const std::vector<UpdatePlatform>& platforms,
                         const UpdateKey& key) {
  for (const auto& p : platforms) {
    // For the target "windows-x86_64" and the folder "beta" the channel file is
    // beta/windows-x86_64.json. Two platforms with the same target and folder overwrite each
    // other's channel file.
    const fs::path at = p.folder.empty() ? folder : folder / p.folder;
    write_file(at / p.installer, p.bytes);
    write_file(at / (p.target + ".json"),
               channel_json(p.version, p.notes, "https://updates.example/download/" + p.installer,
                            channel_signature(key, p.bytes)));
  }
}

void write_tar(const fs::path& tar, const std::vector<TarEntry>& entries) {
  archive* a = archive_write_new();
  archive_write_set_format_pax_restricted(a);
  if (archive_write_open_filename(a, tar.c_str()) != ARCHIVE_OK) {
    archive_write_free(a);
    throw std::runtime_error("cannot write " + tar.string());
  }
  for (const auto& e : entries) {
    archive_entry* entry = archive_entry_new();
    archive_entry_set_pathname(entry, e.name.c_str());
    if (e.link_to.empty()) {
      archive_entry_set_filetype(entry, AE_IFREG);
      // The size belongs to the tar header, which is written ahead of the data, so it has to be
      // set before archive_write_header.
      archive_entry_set_size(entry, static_cast<la_int64_t>(e.bytes.size()));
    } else {
      archive_entry_set_filetype(entry, AE_IFLNK);
      archive_entry_set_symlink(entry, e.link_to.c_str());
    }
    archive_entry_set_perm(entry, 0644);
    archive_write_header(a, entry);
    // A symbolic link is all header: its target was set above, and no data follows.
    if (e.link_to.empty()) archive_write_data(a, e.bytes.data(), e.bytes.size());
    archive_entry_free(entry);
  }
  archive_write_close(a);
  archive_write_free(a);
}

void write_tar_of_folder(const fs::path& tar, const fs::path& folder) {
  std::vector<TarEntry> entries;
  for (const auto& f : fs::recursive_directory_iterator(folder)) {
    // Folders get no entry of their own, so an empty one is lost. The check follows symbolic
    // links, so a link to a file is stored as a copy of its content.
    if (!f.is_regular_file()) continue;
    std::ifstream in(f.path(), std::ios::binary);
    std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    entries.push_back({fs::relative(f.path(), folder).generic_string(), std::move(bytes), {}});
  }
  // Directory iteration has no fixed order; sorting by name gives the same entry order on each
  // run.
  std::sort(entries.begin(), entries.end(),
            [](const TarEntry& a, const TarEntry& b) { return a.name < b.name; });
  write_tar(tar, entries);
}

}  // namespace tavrin::standins

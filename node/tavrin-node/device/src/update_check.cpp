// The update check: unpacking, channel files, signatures, and keeping the installers.
#include "tavrin/device/update_check.hpp"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <archive.h>
#include <archive_entry.h>
#include <fmt/format.h>
#include <sodium.h>

#include "tavrin/common/encoding.hpp"
#include "tavrin/common/files.hpp"
#include "tavrin/common/json_io.hpp"
#include "tavrin/common/json_record.hpp"
#include "tavrin/common/minisign.hpp"
#include "tavrin/common/trim.hpp"
#include "tavrin/common/utf8.hpp"
#include "tavrin/platform/file.hpp"

namespace tavrin::device {
namespace fs = std::filesystem;
using consensus::state::File;
using consensus::state::Offer;

namespace {

// A channel file larger than this is no channel file.
constexpr std::uint64_t kChannelFileMost = 1 << 20;

struct ChannelFile {
  std::string platform;
  std::string version;
  std::string notes;
  std::string url;
  std::string signature;
};

std::string error_text(const Error& e) {
  return e.os_error != 0 ? std::strerror(e.os_error) : e.message;
}

// ---- unpacking ----------------------------------------------------------------------------------

struct ArchiveFree {
  void operator()(archive* a) const { archive_read_free(a); }
};
struct DiskFree {
  void operator()(archive* a) const { archive_write_free(a); }
};
struct FileClose {
  void operator()(std::FILE* f) const { std::fclose(f); }
};

std::string archive_text(archive* a) {
  const char* s = archive_error_string(a);
  return s != nullptr ? s : "the archive cannot be read";
}

// An entry's path made relative to the folder it unpacks into: empty and "." components dropped;
// nothing when none is left ("./") or any component is ".." (a second guard: such an archive is
// refused before).
std::optional<fs::path> confined_path(std::string_view name) {
  fs::path out;
  std::size_t pos = 0;
  while (pos <= name.size()) {
    auto end = name.find('/', pos);
    if (end == std::string_view::npos) end = name.size();
    auto part = name.substr(pos, end - pos);
    if (part == "..") return std::nullopt;
    if (!part.empty() && part != ".") out /= std::string(part);
    pos = end + 1;
  }
  if (out.empty()) return std::nullopt;
  return out;
}

// Whether a path of an archive (an entry's name or a link's target) points outside the folder it
// unpacks into: absolute, or with a ".." among its components.
bool leaves_folder(std::string_view path) {
  if (path.starts_with('/')) return true;
  std::size_t pos = 0;
  while (pos <= path.size()) {
    auto end = path.find('/', pos);
    if (end == std::string_view::npos) end = path.size();
    if (path.substr(pos, end - pos) == "..") return true;
    pos = end + 1;
  }
  return false;
}

// Why an entry makes the whole archive refused: it would land outside the folder, it is a link
// that points out of it, or it is a device, a pipe or a socket. None for anything else.
std::optional<std::string> refused_entry(archive_entry* entry) {
  const char* name = archive_entry_pathname(entry);
  const std::string shown = name != nullptr ? name : "";
  if (name != nullptr && leaves_folder(name))
    return fmt::format("{}: an entry that leaves the update's folder", shown);
  for (const char* target : {archive_entry_symlink(entry), archive_entry_hardlink(entry)})
    if (target != nullptr && leaves_folder(target))
      return fmt::format("{}: a link that leaves the update's folder", shown);
  const auto type = archive_entry_filetype(entry);
  if (type == AE_IFCHR || type == AE_IFBLK || type == AE_IFIFO || type == AE_IFSOCK)
    return fmt::format("{}: a device, pipe or socket, which an update never holds", shown);
  return std::nullopt;
}

// Unpacks the folders and regular files of a tar archive into `into`. An archive with an entry
// that leaves the folder (an absolute path, a "..", a link pointing out) or a device is refused
// whole; links that stay inside are not written (an installer is a plain file). The files' sizes
// are summed before any is written, and an archive that would unpack to more than 4 GiB is
// refused.
Result<void> unpack_tar(const fs::path& source, const fs::path& into) {
  std::unique_ptr<std::FILE, FileClose> file(std::fopen(source.c_str(), "rbe"));
  if (!file) return fail_os(std::strerror(errno), errno);
  std::unique_ptr<archive, ArchiveFree> in(archive_read_new());
  std::unique_ptr<archive, DiskFree> out(archive_write_disk_new());
  if (!in || !out) return fail("out of memory");
  archive_read_support_format_tar(in.get());
  // The paths it is given are absolute (the work folder's, with the confined entry path below it);
  // the library still refuses ".." and writing through a link, as a second guard.
  archive_write_disk_set_options(out.get(),
                                 ARCHIVE_EXTRACT_SECURE_NODOTDOT | ARCHIVE_EXTRACT_SECURE_SYMLINKS);
  if (archive_read_open_FILE(in.get(), file.get()) != ARCHIVE_OK)
    return fail(archive_text(in.get()));
  std::error_code ec;
  fs::create_directories(into, ec);
  if (ec) return fail(ec.message());

  std::uint64_t total = 0;
  for (;;) {
    archive_entry* entry = nullptr;
    int r = archive_read_next_header(in.get(), &entry);
    if (r == ARCHIVE_EOF) break;
    if (r < ARCHIVE_WARN) return fail(archive_text(in.get()));
    if (auto refused = refused_entry(entry)) return fail(ErrorKind::Refused, std::move(*refused));
    const auto type = archive_entry_filetype(entry);
    const char* name = archive_entry_pathname(entry);
    std::optional<fs::path> relative = name != nullptr ? confined_path(name) : std::nullopt;
    const bool wanted =
        (type == AE_IFREG && archive_entry_hardlink(entry) == nullptr) || type == AE_IFDIR;
    if (!wanted || !relative) continue;  // the reader skips the entry's data by itself
    if (type == AE_IFREG) {
      const auto size = archive_entry_size_is_set(entry) ? archive_entry_size(entry) : 0;
      total += static_cast<std::uint64_t>(std::max<la_int64_t>(size, 0));
      if (total > kUpdateMostBytes)
        return fail(ErrorKind::TooLarge, "it unpacks to more than 4 GiB");
    }
    const fs::path target = into / *relative;
    archive_entry_set_pathname(entry, target.c_str());
    archive_entry_set_perm(entry, type == AE_IFDIR ? 0755 : 0644);
    if (archive_write_header(out.get(), entry) < ARCHIVE_WARN) return fail(archive_text(out.get()));
    if (type == AE_IFREG) {
      const void* block = nullptr;
      std::size_t size = 0;
      la_int64_t offset = 0;
      for (;;) {
        r = archive_read_data_block(in.get(), &block, &size, &offset);
        if (r == ARCHIVE_EOF) break;
        if (r < ARCHIVE_WARN) return fail(archive_text(in.get()));
        if (archive_write_data_block(out.get(), block, size, offset) < ARCHIVE_WARN)
          return fail(archive_text(out.get()));
      }
    }
    if (archive_write_finish_entry(out.get()) < ARCHIVE_WARN) return fail(archive_text(out.get()));
  }
  if (archive_write_close(out.get()) < ARCHIVE_WARN) return fail(archive_text(out.get()));
  return {};
}

// ---- files --------------------------------------------------------------------------------------

// Every file under `root` that is not a folder, sorted by path component by component; a folder
// that cannot be read adds nothing.
std::vector<fs::path> list_files(const fs::path& root) {
  std::vector<fs::path> files;
  std::error_code ec;
  fs::recursive_directory_iterator it(root, fs::directory_options::skip_permission_denied, ec);
  for (; !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
    std::error_code kind;
    if (!it->is_directory(kind)) files.push_back(it->path());
  }
  std::sort(files.begin(), files.end());
  return files;
}

// What the check reads of a channel file: further members (the node's own "pub_date") are
// skipped; notes may be missing.
struct Channel {
  std::string version;
  std::string notes;
  std::string url;
  std::string signature;
};
constexpr auto kChannel =
    json::record("struct Channel", json::field<&Channel::version>("version"),
                 json::field<&Channel::notes>("notes", json::Need::Default),
                 json::field<&Channel::url>("url"), json::field<&Channel::signature>("signature"));
// Only read: nothing writes this record.
[[nodiscard]] Result<void> read_json(json::Reader& r, Channel& v) { return kChannel.read(r, v); }

Result<ChannelFile> parse_channel(std::string_view text) {
  auto read = json::from_json<Channel>(text);
  if (!read) return std::unexpected(read.error());
  return ChannelFile{{},
                     std::move(read->version),
                     std::move(read->notes),
                     std::move(read->url),
                     std::move(read->signature)};
}

std::vector<ChannelFile> collect_channels(const std::vector<fs::path>& files) {
  std::vector<ChannelFile> out;
  for (const auto& path : files) {
    if (path.extension() != ".json") continue;
    auto text = read_text_file(path, kChannelFileMost);
    if (!text || !is_valid_utf8(*text)) continue;
    auto channel = parse_channel(*text);
    if (!channel) continue;
    channel->platform = path.stem().string();
    out.push_back(std::move(*channel));
  }
  return out;
}

std::string sha256_hex(std::span<const std::uint8_t> bytes) {
  std::array<std::uint8_t, crypto_hash_sha256_BYTES> digest{};
  crypto_hash_sha256(digest.data(), bytes.data(), bytes.size());
  return to_hex(digest);
}

// One platform's installer: found, signed by the key, and kept under its SHA-256.
Result<File> keep_installer(const fs::path& updates, const fs::path& root,
                            const ChannelFile& channel, std::string_view update_key) {
  const auto slash = channel.url.rfind('/');
  const std::string name = slash == std::string::npos ? channel.url : channel.url.substr(slash + 1);
  const auto files = list_files(root);
  auto found = std::find_if(files.begin(), files.end(),
                            [&](const fs::path& p) { return p.filename() == name; });
  if (name.empty() || found == files.end())
    return fail(fmt::format("{}'s installer {} is not in it", channel.platform, name));
  auto bytes = read_file(*found, kUpdateMostBytes);
  if (!bytes) return fail(fmt::format("{}: {}", name, error_text(bytes.error())));
  auto key = parse_minisign_key(update_key);
  if (!key) return fail(fmt::format("{}: the update key: {}", name, key.error().message));
  auto decoded = from_base64(trim_unicode(channel.signature));
  std::string_view text =
      decoded ? std::string_view(reinterpret_cast<const char*>(decoded->data()), decoded->size())
              : std::string_view();
  if (!decoded || !is_valid_utf8(text))
    return fail(fmt::format("{}: a signature that is not one", name));
  auto signature = parse_minisign_signature(text);
  if (!signature)
    return fail(
        fmt::format("{}: a signature that is not one: {}", name, signature.error().message));
  if (!minisign_verifies(*key, *signature, *bytes))
    return fail(ErrorKind::Refused,
                fmt::format("{}: an installer the update key did not sign", name));
  File file{channel.platform, name, sha256_hex(*bytes), bytes->size(), channel.signature};
  if (auto w = write_file_atomic(updates / file.sha256, std::span<const std::uint8_t>(*bytes)); !w)
    return fail(fmt::format("keeping {}: {}", name, error_text(w.error())));
  return file;
}

// Holds the lock that keeps two checks of one data folder apart, in this process or another.
Result<platform::File> lock_checks(const fs::path& updates) {
  auto lock = platform::File::open(updates / ".check.lock", platform::FileAccess::ReadWrite,
                                   platform::FileCreation::CreateIfMissing);
  if (!lock) return fail(fmt::format("keeping updates: {}", lock.error().message));
  auto held = lock->try_lock_exclusive();
  if (!held) return fail(fmt::format("keeping updates: {}", held.error().message));
  if (!*held)
    return fail(ErrorKind::Unavailable,
                "another update is being checked on this device: try again when it is done");
  return std::move(*lock);
}

bool is_tar(const fs::path& source) {
  auto ext = source.extension().string();
  std::transform(ext.begin(), ext.end(), ext.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return ext == ".tar";
}

}  // namespace

Result<Offer> verify_update_files(const fs::path& data_dir, const fs::path& source,
                                  std::uint32_t at_once, std::string_view update_key) {
  if (sodium_init() < 0) return fail("the cryptography library cannot start");
  const fs::path updates = data_dir / "updates";
  std::error_code ec;
  fs::create_directories(updates, ec);
  if (ec) return fail(fmt::format("keeping updates: {}", ec.message()));
  auto lock = lock_checks(updates);
  if (!lock) return std::unexpected(lock.error());
  const fs::path work = updates / ".unpacked";

  fs::path root = source;
  if (is_tar(source)) {
    fs::remove_all(work, ec);
    if (auto u = unpack_tar(source, work); !u)
      return fail(fmt::format("{}: {}", source.string(), error_text(u.error())));
    root = work;
  }
  const auto channels = collect_channels(list_files(root));
  if (channels.empty())
    return fail(ErrorKind::NotFound, "no platform's channel file (<target>-<arch>.json) is in it");

  Offer offer;
  offer.version = channels.front().version;
  for (const auto& c : channels)
    if (c.version != offer.version)
      return fail(ErrorKind::Invalid,
                  fmt::format("{} is {} and another platform {}: one version at a time", c.platform,
                              c.version, offer.version));
  for (const auto& c : channels)
    if (!c.notes.empty()) {
      offer.notes = c.notes;
      break;
    }
  for (const auto& c : channels) {
    auto file = keep_installer(updates, root, c, update_key);
    if (!file) return std::unexpected(file.error());
    offer.files.push_back(std::move(*file));
  }
  fs::remove_all(work, ec);
  offer.at_once = at_once == 0 ? 1 : at_once;
  return offer;
}

std::string write_offer_json(const Offer& offer) {
  json::Writer w(true);
  write_json(w, offer);
  return w.take();
}

Result<Offer> read_offer_json(std::string_view text) { return json::from_json<Offer>(text); }

}  // namespace tavrin::device

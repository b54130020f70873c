#pragma once
// A signed update as the maker releases one, made in a test's folder: a minisign key pair, channel
// files "<target>-<arch>.json", installers of a few bytes, and a tar archive of it all.
#include <array>
#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace tavrin::standins {

// A minisign key pair made with libsodium.
struct UpdateKey {
  std::array<std::uint8_t, 8> key_id{};
  std::array<std::uint8_t, 32> public_key{};
  std::array<std::uint8_t, 64> secret_key{};
  // The base64 line of the public-key file: "Ed", the key id and the public key.
  std::string public_base64() const;
};
UpdateKey make_update_key();

// The text of a minisign signature file of `data`: prehashed ("ED", over BLAKE2b-512 of the data),
// or legacy ("Ed", over the data itself).
std::string minisign_signature(const UpdateKey& key, std::span<const std::uint8_t> data,
                               bool legacy = false);
std::string minisign_signature(const UpdateKey& key, std::string_view data, bool legacy = false);

// One platform of an update: its channel file and its installer, side by side in `folder` (a
// sub-folder of the update, "" for its top).
struct UpdatePlatform {
  std::string target;  // "windows-x86_64"
  std::string version = "0.2.0";
  std::string notes;
  std::string installer;  // the installer's file name, the last piece of the channel file's url
  std::string bytes;      // the installer's content
  std::string folder;
};

// A channel file's JSON with these members.
std::string channel_json(std::string_view version, std::string_view notes, std::string_view url,
                         std::string_view signature);
// The channel file's "signature" of an installer: base64 of its signature file.
std::string channel_signature(const UpdateKey& key, std::string_view bytes, bool legacy = false);
// Writes every platform's channel file and installer under `folder`, signed with `key`.
void write_update_folder(const std::filesystem::path& folder,
                         const std::vector<UpdatePlatform>& platforms, const UpdateKey& key);

// One entry of a tar archive, named as it stands (".." and "/" included); a symbolic link when
// `link_to` is not empty.
struct TarEntry {
  std::string name;
  std::string bytes;
  std::string link_to;
};
void write_tar(const std::filesystem::path& tar, const std::vector<TarEntry>& entries);
// A tar of every file under `folder`, named by its path relative to the folder.
void write_tar_of_folder(const std::filesystem::path& tar, const std::filesystem::path& folder);

}  // namespace tavrin::standins

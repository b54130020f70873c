#pragma once
// Whole-file reads and writes: the one whole-file writer of the tree. A write goes to a new file
// beside the target named for this process and call ("<path>.<pid>-<n>.part"), is flushed to disk,
// and is then renamed over the target, and the folder flushed, so a reader sees the old file or
// the new one, never a half, and two writers at once never write into one temporary file. A
// failed write removes its temporary file and leaves the target as it was.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "tavrin/common/encoding.hpp"
#include "tavrin/common/error.hpp"

namespace tavrin {

struct WriteOptions {
  // Permission bits of the new file; 0600 keeps a secret to its owner.
  std::filesystem::perms mode =
      std::filesystem::perms::owner_read | std::filesystem::perms::owner_write |
      std::filesystem::perms::group_read | std::filesystem::perms::others_read;
  bool create_parent = true;
};

constexpr WriteOptions kOwnerOnly{
    std::filesystem::perms::owner_read | std::filesystem::perms::owner_write, true};

[[nodiscard]] Result<void> write_file_atomic(const std::filesystem::path& path,
                                             std::span<const std::uint8_t> data,
                                             const WriteOptions& options = {});
[[nodiscard]] Result<void> write_file_atomic(const std::filesystem::path& path,
                                             std::string_view text,
                                             const WriteOptions& options = {});

// Writes `data` whole to `path` only when no file of that name exists: the bytes go to a side file
// of this call's own, which is then hard-linked to the name (a link never replaces a file, so of
// several processes making the file at once exactly one succeeds). True when this call made the
// file, false when one was there already.
[[nodiscard]] Result<bool> write_file_new(const std::filesystem::path& path,
                                          std::span<const std::uint8_t> data,
                                          const WriteOptions& options = {});

// Reads a whole file, refusing one larger than max_bytes before reading it.
[[nodiscard]] Result<Bytes> read_file(const std::filesystem::path& path, std::uint64_t max_bytes);
[[nodiscard]] Result<std::string> read_text_file(const std::filesystem::path& path,
                                                 std::uint64_t max_bytes);

// A small text file (an attribute the system publishes, a note of ours) with white space trimmed
// from both ends; nothing when missing, unreadable or over 1 MiB.
[[nodiscard]] std::optional<std::string> read_trimmed_file(const std::filesystem::path& folder,
                                                           std::string_view name);

}  // namespace tavrin

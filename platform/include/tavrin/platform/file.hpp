#pragma once
// An open file with whole reads and writes at a position, its facts (size, kind, modification
// time) and an advisory lock; the facts of a path without following a link.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>

#include "tavrin/common/error.hpp"

namespace tavrin::platform {

enum class FileAccess { Read, Write, ReadWrite };
enum class FileCreation {
  OpenExisting,     // a missing file is an error
  CreateIfMissing,  // an existing file keeps its bytes
  Truncate,         // created when missing, emptied when there
  CreateNew,        // made here: an existing file or link of that name is an error
};

// What the system tells of a file: its length, whether it is a regular file, and its modification
// time in nanoseconds since the Unix epoch.
struct FileFacts {
  std::uint64_t size = 0;
  bool regular = false;
  std::int64_t mtime_ns = 0;
};

// Errors carry the system's text alone; callers add the file's name.
class File {
 public:
  File() = default;
  File(File&& o) noexcept : fd_(o.fd_) { o.fd_ = -1; }
  File& operator=(File&& o) noexcept;
  File(const File&) = delete;
  File& operator=(const File&) = delete;
  ~File();

  // `permissions` apply to a file that the call creates (less the process's umask).
  [[nodiscard]] static Result<File> open(const std::filesystem::path& path, FileAccess access,
                                         FileCreation creation = FileCreation::OpenExisting,
                                         unsigned permissions = 0644);
  bool is_open() const { return fd_ >= 0; }
  void close();

  [[nodiscard]] Result<std::uint64_t> size() const;
  [[nodiscard]] Result<FileFacts> facts() const;
  [[nodiscard]] Result<void> seek(std::uint64_t offset);
  // Writes all bytes at the current position.
  [[nodiscard]] Result<void> write_all(std::span<const std::uint8_t> data);
  [[nodiscard]] Result<void> pwrite_all(std::span<const std::uint8_t> data, std::uint64_t offset);
  // Reads up to data.size() bytes at the current position; fewer only at the file's end.
  [[nodiscard]] Result<std::size_t> read_full(std::span<std::uint8_t> data);
  [[nodiscard]] Result<std::size_t> pread_full(std::span<std::uint8_t> data,
                                               std::uint64_t offset) const;
  [[nodiscard]] Result<void> set_length(std::uint64_t length);
  // Flushes the file's bytes (and its length) to the disk.
  [[nodiscard]] Result<void> sync();
  // Asks the file system to keep unwritten stretches as holes. On POSIX systems a file extended by
  // set_length already is, so there is nothing to ask.
  [[nodiscard]] Result<void> set_sparse();
  // An exclusive lock held until the file is closed, shared by no other open of the file, in this
  // process or another: false when another open holds it.
  [[nodiscard]] Result<bool> try_lock_exclusive();
  // The same lock, waited for.
  [[nodiscard]] Result<void> lock_exclusive();

 private:
  explicit File(int fd) : fd_(fd) {}
  int fd_ = -1;
};

// The facts of the path itself, a link not followed; nothing when the system cannot tell them.
std::optional<FileFacts> file_facts_no_follow(const std::filesystem::path& path);

}  // namespace tavrin::platform

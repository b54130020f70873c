#pragma once
// A small owner of a POSIX file descriptor with whole reads and writes.
#include <cstdint>
#include <filesystem>
#include <span>
#include <string>

#include "tavrin/common/error.hpp"

namespace tavrin::store {

class File {
 public:
  File() = default;
  explicit File(int fd) : fd_(fd) {}
  File(File&& o) noexcept : fd_(o.fd_) { o.fd_ = -1; }
  File& operator=(File&& o) noexcept;
  File(const File&) = delete;
  File& operator=(const File&) = delete;
  ~File();

  // flags as for open(2); errors carry the system's text alone.
  static Result<File> open(const std::filesystem::path& path, int flags, unsigned mode = 0644);
  bool is_open() const { return fd_ >= 0; }
  int fd() const { return fd_; }
  void close();

  Result<std::uint64_t> size() const;
  Result<void> seek(std::uint64_t offset);
  // Writes all bytes at the current position.
  Result<void> write_all(std::span<const std::uint8_t> data);
  Result<void> pwrite_all(std::span<const std::uint8_t> data, std::uint64_t offset);
  // Reads up to data.size() bytes at the current position; fewer only at the file's end.
  Result<std::size_t> read_full(std::span<std::uint8_t> data);
  Result<std::size_t> pread_full(std::span<std::uint8_t> data, std::uint64_t offset) const;
  Result<void> set_length(std::uint64_t length);
  Result<void> sync();

 private:
  int fd_ = -1;
};

// Asks the file system to keep unwritten stretches of the file as holes. On POSIX systems a file
// extended by set_length already is, so there is nothing to ask.
Result<void> set_file_sparse(File& file);

}  // namespace tavrin::store

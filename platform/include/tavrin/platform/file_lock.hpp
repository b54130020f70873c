#pragma once
// A lock that keeps a file to one process at a time. It is advisory (it binds only those who ask
// for it) and the system drops it when its holder ends, however it ends.
#include <filesystem>

#include "tavrin/common/error.hpp"

namespace tavrin::platform {

class FileLock {
 public:
  FileLock() = default;
  FileLock(FileLock&& other) noexcept;
  FileLock& operator=(FileLock&& other) noexcept;
  FileLock(const FileLock&) = delete;
  FileLock& operator=(const FileLock&) = delete;
  ~FileLock();

  // Takes the lock of an existing file without waiting. Fails with the kind Unavailable while
  // another process holds it, and with Io (the system's text and error number) otherwise.
  [[nodiscard]] static Result<FileLock> acquire(const std::filesystem::path& file);

 private:
  explicit FileLock(int fd) : fd_(fd) {}
  int fd_ = -1;
};

}  // namespace tavrin::platform

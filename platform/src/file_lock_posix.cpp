// The file lock with flock(2) on a descriptor kept open while the lock is held.
#include "tavrin/platform/file_lock.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>

namespace tavrin::platform {

// Holds an exclusive flock for as long as the object owns its descriptor. acquire opens an
// existing file and tries the lock once without waiting; closing the descriptor, on destruction or
// when another lock is moved in, gives the lock up. A moved-from object holds -1 and closes
// nothing.
FileLock::FileLock(FileLock&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}

FileLock& FileLock::operator=(FileLock&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

FileLock::~FileLock() {
  if (fd_ >= 0) ::close(fd_);
}

Result<FileLock> FileLock::acquire(const std::filesystem::path& file) {
  const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return fail_os(std::strerror(errno), errno);
  FileLock lock(fd);
  // EWOULDBLOCK means another open holds the lock and becomes Unavailable; other errors stay
  // system errors.
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    const int err = errno;
    if (err == EWOULDBLOCK) {
      Error e(ErrorKind::Unavailable, std::strerror(err));
      e.os_error = err;
      return std::unexpected(std::move(e));
    }
    return fail_os(std::strerror(err), err);
  }
  return lock;
}

}  // namespace tavrin::platform

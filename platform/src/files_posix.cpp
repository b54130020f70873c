// The file operations of files.hpp with POSIX calls.
#include "tavrin/platform/files.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace tavrin::platform {

// Creates a new file that only its owner can read or write, and appends text to logs or the like
// without reporting failure. The creating path refuses an existing file, reports success only
// after fsync, and removes the file when a step fails. The appending path first waits for an
// exclusive lock on a separate file if one is named, and goes on without it if that file cannot be
// opened.
Result<void> create_owner_only_file(const std::filesystem::path& path,
                                    std::span<const std::uint8_t> data) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) return fail_os(std::strerror(errno), errno);
  std::size_t done = 0;
  while (done < data.size()) {
    ssize_t n = ::write(fd, data.data() + done, data.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      // The error is kept first, since close and unlink may change errno.
      int why = errno;
      ::close(fd);
      ::unlink(path.c_str());
      return fail_os(std::strerror(why), why);
    }
    done += static_cast<std::size_t>(n);
  }
  if (::fsync(fd) != 0 || ::close(fd) != 0) {
    int why = errno;
    ::unlink(path.c_str());
    return fail_os(std::strerror(why), why);
  }
  return {};
}

void append_to_file_quietly(const char* path, std::string_view text, const char* lock_path) {
  int lock = -1;
  if (lock_path != nullptr) {
    lock = ::open(lock_path, O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    if (lock >= 0)
      while (::flock(lock, LOCK_EX) != 0 && errno == EINTR) {}
  }
  int fd = ::open(path, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
  if (fd >= 0) {
    (void)!::write(fd, text.data(), text.size());
    ::close(fd);
  }
  // Closing gives up the lock, so it comes after the write.
  if (lock >= 0) ::close(lock);
}

}  // namespace tavrin::platform

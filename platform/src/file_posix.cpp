// Files on POSIX systems: descriptors opened close-on-exec, reads and writes retried when a signal
// interrupts them, advisory locks by flock (held per open, so two opens in one process exclude
// each other as two processes do).
#include "tavrin/platform/file.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace tavrin::platform {
namespace {

// File owns one descriptor, with -1 for none, and turns failed system calls into errors through
// sys_fail, which reads errno and so must run before another call can change it. The reads and
// writes go through repeat_io, which carries on after partial transfers. write_all and read_full
// move the descriptor's own position, the one that seek sets, while the pwrite and pread forms
// take an offset and leave that position alone.
std::unexpected<Error> sys_fail() { return fail_os(std::strerror(errno), errno); }

int open_flags(FileAccess access, FileCreation creation) {
  int flags = access == FileAccess::Read    ? O_RDONLY
              : access == FileAccess::Write ? O_WRONLY
                                            : O_RDWR;
  if (creation == FileCreation::CreateIfMissing) flags |= O_CREAT;
  if (creation == FileCreation::Truncate) flags |= O_CREAT | O_TRUNC;
  // With O_EXCL, open fails if the path already exists, even as a symbolic link.
  if (creation == FileCreation::CreateNew) flags |= O_CREAT | O_EXCL;
  return flags | O_CLOEXEC;
}

// Repeats a read or write of `size` bytes in all until they are done or one moves nothing (the
// file's end); a signal's interruption is retried. Gives the bytes done.
template <class Step>
Result<std::size_t> repeat_io(std::size_t size, Step&& step) {
  // The step gets the count done so far, to find its place in the buffer: for 10 bytes moved as 4
  // and then 6 it is called with 0 and 4. An error after some progress gives the error alone,
  // without the count.
  std::size_t done = 0;
  while (done < size) {
    const ssize_t n = step(done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return sys_fail();
    }
    if (n == 0) break;
    done += static_cast<std::size_t>(n);
  }
  return done;
}

FileFacts facts_of(const struct stat& st) {
  // The time is in nanoseconds since the epoch: 2 s and 5 ns give 2000000005. The cast comes first
  // so that the product is worked out in 64 bits.
  return FileFacts{static_cast<std::uint64_t>(st.st_size), S_ISREG(st.st_mode),
                   static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec};
}

}  // namespace

File& File::operator=(File&& o) noexcept {
  if (this != &o) {
    close();
    fd_ = o.fd_;
    o.fd_ = -1;
  }
  return *this;
}

File::~File() { close(); }

void File::close() {
  if (fd_ >= 0) ::close(fd_);
  // With -1 set, a second close or the destructor does nothing.
  fd_ = -1;
}

Result<File> File::open(const std::filesystem::path& path, FileAccess access, FileCreation creation,
                        unsigned permissions) {
  // The permissions count only when the call creates the file, and the process's umask takes bits
  // away from them.
  int fd = ::open(path.c_str(), open_flags(access, creation), permissions);
  if (fd < 0) return sys_fail();
  return File(fd);
}

Result<std::uint64_t> File::size() const {
  auto f = facts();
  if (!f) return std::unexpected(f.error());
  return f->size;
}

Result<FileFacts> File::facts() const {
  struct stat st{};
  if (::fstat(fd_, &st) != 0) return sys_fail();
  return facts_of(st);
}

Result<void> File::seek(std::uint64_t offset) {
  if (::lseek(fd_, static_cast<off_t>(offset), SEEK_SET) < 0) return sys_fail();
  return {};
}

Result<void> File::write_all(std::span<const std::uint8_t> data) {
  auto n = repeat_io(data.size(), [&](std::size_t done) {
    return ::write(fd_, data.data() + done, data.size() - done);
  });
  if (!n) return std::unexpected(n.error());
  // Fewer bytes without an error means that a write moved nothing. Empty data never enters the
  // loop and succeeds.
  if (*n < data.size()) return fail("failed to write whole buffer");
  return {};
}

Result<void> File::pwrite_all(std::span<const std::uint8_t> data, std::uint64_t offset) {
  auto n = repeat_io(data.size(), [&](std::size_t done) {
    // The offset moves on with the bytes done, since pwrite does not advance the file position.
    return ::pwrite(fd_, data.data() + done, data.size() - done, static_cast<off_t>(offset + done));
  });
  if (!n) return std::unexpected(n.error());
  if (*n < data.size()) return fail("failed to write whole buffer");
  return {};
}

// A count below the buffer's size means the end of the file and is not an error, so the caller
// must compare the two.
Result<std::size_t> File::read_full(std::span<std::uint8_t> data) {
  return repeat_io(data.size(), [&](std::size_t done) {
    return ::read(fd_, data.data() + done, data.size() - done);
  });
}

Result<std::size_t> File::pread_full(std::span<std::uint8_t> data, std::uint64_t offset) const {
  return repeat_io(data.size(), [&](std::size_t done) {
    return ::pread(fd_, data.data() + done, data.size() - done, static_cast<off_t>(offset + done));
  });
}

Result<void> File::set_length(std::uint64_t length) {
  // A shorter length cuts the data off; a longer one adds bytes that read as zero.
  if (::ftruncate(fd_, static_cast<off_t>(length)) != 0) return sys_fail();
  return {};
}

Result<void> File::sync() {
  // fdatasync writes the data and what is needed to read it back, such as a changed size, but may
  // leave out the modification time.
  if (::fdatasync(fd_) != 0) return sys_fail();
  return {};
}

Result<void> File::set_sparse() { return {}; }

Result<void> File::lock_exclusive() {
  while (::flock(fd_, LOCK_EX) != 0)
    if (errno != EINTR) return sys_fail();
  return {};
}

Result<bool> File::try_lock_exclusive() {
  if (::flock(fd_, LOCK_EX | LOCK_NB) == 0) return true;
  // Held by another open is an ordinary answer, false; errors are kept for real failures.
  if (errno == EWOULDBLOCK) return false;
  return sys_fail();
}

std::optional<FileFacts> file_facts_no_follow(const std::filesystem::path& path) {
  struct stat st{};
  // lstat describes a symbolic link itself, so a link to a regular file is not reported as
  // regular. A failure of any kind gives none.
  if (::lstat(path.c_str(), &st) != 0) return std::nullopt;
  return facts_of(st);
}

}  // namespace tavrin::platform

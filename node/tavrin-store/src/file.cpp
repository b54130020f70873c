/*
 * Wraps one POSIX file descriptor in an owning, move-only style handle whose calls turn errno into
 * a Result error. A descriptor of -1 means the handle owns nothing. write_all and read_full work
 * at the shared file position that seek sets, while the pwrite and pread forms take their own
 * offset and leave that position alone. All four transfer loops retry when a signal interrupts the
 * call.
 */
#include "tavrin/store/file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace tavrin::store {
namespace {
// Reads errno, so it must run directly after the failing call, before anything else can overwrite
// it.
std::unexpected<Error> sys_fail() { return fail_os(std::strerror(errno), errno); }
}  // namespace

File& File::operator=(File&& o) noexcept {
  if (this != &o) {
    // The old descriptor is closed first, or it would leak; the source then gets -1 so its
    // destructor closes nothing.
    close();
    fd_ = o.fd_;
    o.fd_ = -1;
  }
  return *this;
}

File::~File() { close(); }

// Can be called repeatedly, because fd_ becomes -1 after the first close.
void File::close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

Result<File> File::open(const std::filesystem::path& path, int flags, unsigned mode) {
  // O_CLOEXEC keeps the descriptor from leaking into programs started through exec.
  int fd = ::open(path.c_str(), flags | O_CLOEXEC, mode);
  if (fd < 0) return sys_fail();
  return File(fd);
}

Result<std::uint64_t> File::size() const {
  struct stat st {};
  if (::fstat(fd_, &st) != 0) return sys_fail();
  return static_cast<std::uint64_t>(st.st_size);
}

Result<void> File::seek(std::uint64_t offset) {
  if (::lseek(fd_, static_cast<off_t>(offset), SEEK_SET) < 0) return sys_fail();
  return {};
}

Result<void> File::write_all(std::span<const std::uint8_t> data) {
  const std::uint8_t* p = data.data();
  std::size_t n = data.size();
  while (n > 0) {
    ssize_t w = ::write(fd_, p, n);
    if (w < 0) {
      if (errno == EINTR) continue;
      return sys_fail();
    }
    if (w == 0) return fail("failed to write whole buffer");
    // A write may accept fewer bytes than asked, so the loop goes on from the first unwritten
    // byte.
    p += w;
    n -= static_cast<std::size_t>(w);
  }
  return {};
}

Result<void> File::pwrite_all(std::span<const std::uint8_t> data, std::uint64_t offset) {
  const std::uint8_t* p = data.data();
  std::size_t n = data.size();
  while (n > 0) {
    ssize_t w = ::pwrite(fd_, p, n, static_cast<off_t>(offset));
    if (w < 0) {
      if (errno == EINTR) continue;
      return sys_fail();
    }
    if (w == 0) return fail("failed to write whole buffer");
    p += w;
    n -= static_cast<std::size_t>(w);
    offset += static_cast<std::uint64_t>(w);
  }
  return {};
}

Result<std::size_t> File::read_full(std::span<std::uint8_t> data) {
  std::size_t got = 0;
  while (got < data.size()) {
    ssize_t r = ::read(fd_, data.data() + got, data.size() - got);
    if (r < 0) {
      if (errno == EINTR) continue;
      return sys_fail();
    }
    // End of file is no error: the caller sees it as a count smaller than the buffer.
    if (r == 0) break;
    got += static_cast<std::size_t>(r);
  }
  return got;
}

Result<std::size_t> File::pread_full(std::span<std::uint8_t> data, std::uint64_t offset) const {
  std::size_t got = 0;
  while (got < data.size()) {
    ssize_t r = ::pread(fd_, data.data() + got, data.size() - got, static_cast<off_t>(offset + got));
    if (r < 0) {
      if (errno == EINTR) continue;
      return sys_fail();
    }
    if (r == 0) break;
    got += static_cast<std::size_t>(r);
  }
  return got;
}

Result<void> File::set_length(std::uint64_t length) {
  if (::ftruncate(fd_, static_cast<off_t>(length)) != 0) return sys_fail();
  return {};
}

Result<void> File::sync() {
  if (::fdatasync(fd_) != 0) return sys_fail();
  return {};
}

Result<void> set_file_sparse(File&) { return {}; }

}  // namespace tavrin::store

// Reading the start of a file on POSIX systems.
#include "tavrin/platform/file_head.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace tavrin::platform {
namespace {

std::unexpected<Error> read_failure(int err) {
  Error e(err == ENOENT ? ErrorKind::NotFound : ErrorKind::Io, std::strerror(err));
  e.os_error = err;
  return std::unexpected<Error>(std::move(e));
}

}  // namespace

Result<Bytes> read_file_head(const std::filesystem::path& path, std::size_t max_bytes) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return read_failure(errno);
  Bytes out(max_bytes);
  std::size_t got = 0;
  int err = 0;
  while (got < out.size()) {
    ssize_t n = ::read(fd, out.data() + got, out.size() - got);
    if (n < 0) {
      if (errno == EINTR) continue;
      err = errno;
      break;
    }
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  ::close(fd);
  out.resize(got);
  if (err != 0) return read_failure(err);
  return out;
}

}  // namespace tavrin::platform

// This process's id and its standard streams, on POSIX file descriptors 0 and 1.
#include "tavrin/platform/this_process.hpp"

#include <unistd.h>

#include <cerrno>

namespace tavrin::platform {

std::uint32_t this_process_id() { return static_cast<std::uint32_t>(::getpid()); }

// Fills the whole buffer, since a pipe may deliver it in pieces. The end of input before size
// bytes gives false, just as an error does, and the bytes read until then are already consumed.
bool read_standard_input(std::uint8_t* data, std::size_t size) {
  while (size > 0) {
    const ssize_t r = ::read(STDIN_FILENO, data, size);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return false;
    data += r;
    size -= static_cast<std::size_t>(r);
  }
  return true;
}

// Repeats after partial writes; on false, part of the data may already be out.
bool write_standard_output(const std::uint8_t* data, std::size_t size) {
  while (size > 0) {
    const ssize_t w = ::write(STDOUT_FILENO, data, size);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return false;
    data += w;
    size -= static_cast<std::size_t>(w);
  }
  return true;
}

}  // namespace tavrin::platform

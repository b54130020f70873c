#pragma once
// All of a buffer written to a descriptor, as the writes to a child's input and to a terminal do.
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <system_error>

namespace tavrin::platform {

// Repeats partial writes and those a signal interrupted; the error carries the system's code.
inline std::error_code write_all_to(int fd, const std::uint8_t* data, std::size_t size) {
  while (size > 0) {
    const ssize_t w = ::write(fd, data, size);
    if (w < 0) {
      if (errno == EINTR) continue;
      return {errno, std::system_category()};
    }
    data += w;
    size -= static_cast<std::size_t>(w);
  }
  return {};
}

}  // namespace tavrin::platform

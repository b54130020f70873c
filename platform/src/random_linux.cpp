// Random bytes from getrandom(2), which blocks only until the kernel's pool is first seeded.
#include "tavrin/platform/random.hpp"

#include <sys/random.h>

#include <cerrno>
#include <cstring>
#include <string>

namespace tavrin::platform {

Result<void> fill_random(std::span<std::uint8_t> out) {
  std::size_t got = 0;
  while (got < out.size()) {
    const ssize_t n = ::getrandom(out.data() + got, out.size() - got, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail_os(
          std::string("the system's random source failed (") + std::strerror(errno) + ")", errno);
    }
    got += static_cast<std::size_t>(n);
  }
  return {};
}

}  // namespace tavrin::platform

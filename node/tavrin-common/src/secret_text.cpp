// Fresh unguessable texts from the kernel's random source.
#include "tavrin/common/secret_text.hpp"

// getrandom is called here rather than through the platform layer: the platform component is built
// on this one, and the lowest component needs its own secure source.
#include <sys/random.h>

#include <cerrno>
#include <cstdint>
#include <cstring>

#include "tavrin/common/encoding.hpp"

namespace tavrin {

Result<std::string> new_secret_text() {
  std::uint8_t buf[32];
  std::size_t got = 0;
  while (got < sizeof buf) {
    ssize_t n = ::getrandom(buf + got, sizeof buf - got, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(std::string("the system's random source failed (") + std::strerror(errno) + ")");
    }
    got += static_cast<std::size_t>(n);
  }
  return to_base64url(buf);
}

}  // namespace tavrin

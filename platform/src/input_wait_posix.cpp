// Waiting on a descriptor with poll and reading it byte by byte on POSIX systems.
#include "tavrin/platform/input_wait.hpp"

#include <poll.h>
#include <unistd.h>

#include <cerrno>

namespace tavrin::platform {

InputWait wait_for_input(int fd, std::chrono::milliseconds limit) {
  pollfd p{fd, POLLIN, 0};
  const int r = ::poll(&p, 1, static_cast<int>(limit.count()));
  if (r < 0) return errno == EINTR ? InputWait::NotYet : InputWait::Failed;
  return r == 0 ? InputWait::NotYet : InputWait::Ready;
}

std::optional<char> read_input_byte(int fd) {
  for (;;) {
    char c = 0;
    const ssize_t n = ::read(fd, &c, 1);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return std::nullopt;
    return c;
  }
}

}  // namespace tavrin::platform

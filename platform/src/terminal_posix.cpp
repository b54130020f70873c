// Reading a secret from a terminal with termios: echo off, one line, echo back on.
#include "tavrin/platform/terminal.hpp"

#include <termios.h>
#include <unistd.h>

#include <cerrno>

namespace tavrin::platform {

bool is_terminal(int fd) { return ::isatty(fd) == 1; }

std::string read_unechoed_line(int in_fd, int out_fd, std::string_view prompt,
                               std::size_t max_bytes) {
  // Echo goes off before the prompt shows, so that nothing typed after it is echoed.
  termios saved{};
  bool hidden = false;
  if (::isatty(in_fd) && ::tcgetattr(in_fd, &saved) == 0) {
    termios quiet = saved;
    quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
    quiet.c_lflag |= ECHONL;
    hidden = ::tcsetattr(in_fd, TCSANOW, &quiet) == 0;
  }
  (void)!::write(out_fd, prompt.data(), prompt.size());
  std::string line;
  char c;
  while (true) {
    ssize_t n = ::read(in_fd, &c, 1);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0 || c == '\n') break;
    line.push_back(c);
    if (line.size() > max_bytes) break;
  }
  if (hidden) ::tcsetattr(in_fd, TCSANOW, &saved);
  return line;
}

}  // namespace tavrin::platform

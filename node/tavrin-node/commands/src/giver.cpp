// The pool node's watch on its parent.
#include "tavrin/commands/giver.hpp"

// read() straight from the system: the parent's end of standard input tells when the parent is
// gone; a blocking read on descriptor 0 is all the watch needs.
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <thread>

namespace tavrin::commands {

void watch_giver_stdin() {
  if (std::getenv("TAVRIN_GIVER") == nullptr) return;
  std::thread([] {
    char piece[64];
    for (;;) {
      const ssize_t n = ::read(0, piece, sizeof piece);
      if (n > 0 || (n < 0 && errno == EINTR)) continue;
      // The parent closed the pipe, exited or died: no orderly stop is owed to anyone.
      std::_Exit(0);
    }
  }).detach();
}

}  // namespace tavrin::commands

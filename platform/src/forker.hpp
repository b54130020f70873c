#pragma once
// The one thread that every child of this process is forked from (process_posix.cpp), for the
// starts that build their child themselves: a pseudo-terminal's shell as well as a piped child.
#include <sys/types.h>

#include <functional>

namespace tavrin::platform {

// Forks on that thread; `child` runs in the new process (only async-signal-safe calls) and does
// not return. The child's id, or -1 with the system's error in `err`.
pid_t fork_on_lasting_thread(const std::function<void()>& child, int& err);

}  // namespace tavrin::platform

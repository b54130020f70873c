#pragma once
// What a child does between fork and exec so that the program it becomes holds no handle of ours
// but the ones it was given. Only async-signal-safe calls: the child of a process with many threads
// may call nothing else before exec.
#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

namespace tavrin::platform {

// Marks every descriptor above the standard three close-on-exec: sockets and files that a library
// opened without that flag, or that another thread opened while this process forked, go with the
// exec, while a pipe the child still writes to when exec fails stays usable until then.
inline void close_others_on_exec() {
  if (::close_range(3, ~0U, CLOSE_RANGE_CLOEXEC) == 0) return;
  // A kernel before 5.11 has no such flag: each descriptor in turn, up to the limit on them.
  struct rlimit lim{};
  int most = 65536;
  if (::getrlimit(RLIMIT_NOFILE, &lim) == 0 && lim.rlim_cur != RLIM_INFINITY &&
      lim.rlim_cur < (1u << 30))
    most = static_cast<int>(lim.rlim_cur);
  for (int fd = 3; fd < most; ++fd) ::fcntl(fd, F_SETFD, FD_CLOEXEC);
}

}  // namespace tavrin::platform

#pragma once
// A watch on the end of a process, kept apart from the process's owner: a descriptor that becomes
// readable once the process has ended, so that an event loop learns of the end without polling and
// without the lock of whoever holds the process. Reading how it ended leaves the process to be
// reaped by its owner.
#include <sys/types.h>

#include <optional>

#include "tavrin/common/error.hpp"
#include "tavrin/platform/process.hpp"

namespace tavrin::platform {

class ProcessWatch {
 public:
  ProcessWatch() = default;
  ProcessWatch(const ProcessWatch&) = delete;
  ProcessWatch& operator=(const ProcessWatch&) = delete;
  ProcessWatch(ProcessWatch&& other) noexcept;
  ProcessWatch& operator=(ProcessWatch&& other) noexcept;
  ~ProcessWatch();

  // A watch on a child of this process that has not been reaped. Where the system gives no
  // descriptor for a process (Linux before 5.3), the watch has none and ended() is to be polled.
  static Result<ProcessWatch> open(pid_t pid);

  pid_t pid() const { return pid_; }
  // Readable once the process has ended; -1 when the system gives none.
  int fd() const { return fd_; }
  // Whether the process has ended: as a zombie not yet reaped, or reaped already.
  bool ended() const;
  // How it ended, while it waits to be reaped; none before its end and once its owner has reaped
  // it.
  std::optional<ExitStatus> status() const;

 private:
  pid_t pid_ = -1;
  int fd_ = -1;
};

}  // namespace tavrin::platform

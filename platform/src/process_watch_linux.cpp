// The watch on a process's end on Linux: a process descriptor (pidfd), and waitid that leaves the
// process to its owner (WNOWAIT).
#include "tavrin/platform/process_watch.hpp"

#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>

namespace tavrin::platform {

ProcessWatch::ProcessWatch(ProcessWatch&& other) noexcept
    : pid_(std::exchange(other.pid_, -1)), fd_(std::exchange(other.fd_, -1)) {}

ProcessWatch& ProcessWatch::operator=(ProcessWatch&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    pid_ = std::exchange(other.pid_, -1);
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

ProcessWatch::~ProcessWatch() {
  if (fd_ >= 0) ::close(fd_);
}

Result<ProcessWatch> ProcessWatch::open(pid_t pid) {
  if (pid <= 0) return fail(ErrorKind::Invalid, "no process to watch");
  ProcessWatch watch;
  watch.pid_ = pid;
#if defined(SYS_pidfd_open)
  // Close-on-exec is the descriptor's default: no child started later holds it.
  const long fd = ::syscall(SYS_pidfd_open, pid, 0);
  if (fd >= 0) {
    watch.fd_ = static_cast<int>(fd);
  } else if (errno != ENOSYS) {
    const int err = errno;
    return fail_os(std::string("cannot watch the process: ") + std::strerror(err), err);
  }
#endif
  return watch;
}

namespace {
// The child's state without reaping it: its siginfo when it has ended, ECHILD once reaped.
int peek(pid_t pid, siginfo_t& info) {
  std::memset(&info, 0, sizeof info);
  for (;;) {
    if (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0) return 0;
    if (errno != EINTR) return errno;
  }
}
}  // namespace

bool ProcessWatch::ended() const {
  if (pid_ <= 0) return true;
  siginfo_t info;
  const int err = peek(pid_, info);
  return err == ECHILD || (err == 0 && info.si_pid == pid_);
}

std::optional<ExitStatus> ProcessWatch::status() const {
  if (pid_ <= 0) return std::nullopt;
  siginfo_t info;
  if (peek(pid_, info) != 0 || info.si_pid != pid_) return std::nullopt;
  ExitStatus status;
  if (info.si_code == CLD_EXITED)
    status.code = info.si_status;
  else
    status.signal = info.si_status;
  return status;
}

}  // namespace tavrin::platform

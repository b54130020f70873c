// A shell in a pseudo-terminal (posix_openpt): the far side becomes the controlling terminal of a
// new session that the shell leads.
#include "tavrin/platform/pseudo_terminal.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>
#if defined(__linux__)
#include <sys/prctl.h>
#endif

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <thread>

#include "tavrin/platform/process_table.hpp"

#include "child_setup.hpp"
#include "exec_args.hpp"
#include "forker.hpp"
#include "write_all.hpp"

namespace tavrin::platform {
namespace {

std::error_code terminal_errno() { return {errno, std::system_category()}; }

std::string terminal_failure(std::string_view what, int err) {
  return std::string(what) + std::strerror(err);
}

void close_terminal_fd(int fd) {
  if (fd >= 0) ::close(fd);
}

// A descriptor that tells when the process ends without reaping it; -1 where the system has none.
int open_pidfd([[maybe_unused]] pid_t pid) {
#if defined(SYS_pidfd_open)
  return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));  // close-on-exec by itself
#else
  return -1;
#endif
}

}  // namespace

TerminalProgram interactive_shell() {
  TerminalProgram shell;
  const char* named = std::getenv("SHELL");
  struct stat st{};
  const bool usable = named && *named && ::stat(named, &st) == 0 && S_ISREG(st.st_mode) &&
                      ::access(named, X_OK) == 0;
  shell.program = usable ? named : "/bin/sh";
  shell.args = {"-i"};
  const char* home = std::getenv("HOME");
  shell.folder = home && *home && ::stat(home, &st) == 0 && S_ISDIR(st.st_mode) ? home : "/";
  const char* term = std::getenv("TERM");
  if (!term) shell.env.emplace_back("TERM=xterm-256color");
  return shell;
}

Result<std::unique_ptr<PseudoTerminal>> PseudoTerminal::start(const TerminalProgram& what) {
  constexpr std::string_view kNoConsole = "no pseudo console: ";
  const int near = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (near < 0) return fail(terminal_failure(kNoConsole, errno));
  char far_name[128];
  if (::grantpt(near) != 0 || ::unlockpt(near) != 0 ||
      ::ptsname_r(near, far_name, sizeof far_name) != 0) {
    const int err = errno;
    ::close(near);
    return fail(terminal_failure(kNoConsole, err));
  }
  winsize size{};
  size.ws_col = what.columns;
  size.ws_row = what.rows;
  const int far = ::open(far_name, O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (far < 0 || ::ioctl(far, TIOCSWINSZ, &size) != 0) {
    const int err = errno;
    close_terminal_fd(far);
    ::close(near);
    return fail(terminal_failure(kNoConsole, err));
  }
  // Tells the parent whether exec failed, and why.
  int report[2];
  if (::pipe2(report, O_CLOEXEC) != 0) {
    const int err = errno;
    ::close(far);
    ::close(near);
    return fail(terminal_failure("no pipe for the terminal: ", err));
  }
  const std::string folder = what.folder.string();
  ExecArgs exec(what.program, what.args, what.env, what.env_removed);
  const pid_t parent = ::getpid();
  // Nothing but async-signal-safe calls until exec.
  const std::function<void()> in_child = [&] {
#if defined(__linux__)
    // Hung up when this process ends, however it ends, as a terminal whose other side went.
    ::prctl(PR_SET_PDEATHSIG, SIGHUP);
#endif
    if (::getppid() != parent) ::_exit(127);
    // The shell starts with every signal at its default (we ignore SIGPIPE) and none blocked.
    struct sigaction plain{};
    plain.sa_handler = SIG_DFL;
    for (int s = 1; s < NSIG; ++s) ::sigaction(s, &plain, nullptr);
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    int err = 0;
    if (::setsid() < 0 || ::ioctl(far, TIOCSCTTY, 0) != 0) err = errno;
    if (err == 0) {
      ::dup2(far, 0);
      ::dup2(far, 1);
      ::dup2(far, 2);
      close_others_on_exec();
      if (::chdir(folder.c_str()) != 0 && ::chdir("/") != 0) err = errno;
    }
    if (err == 0) {
      ::execve(exec.argv_store[0].c_str(), exec.argv.data(), exec.envp.data());
      err = errno;
    }
    [[maybe_unused]] auto n = ::write(report[1], &err, sizeof err);
    ::_exit(127);
  };
  int err = 0;
  const pid_t pid = fork_on_lasting_thread(in_child, err);
  // The far side is the shell's alone: once the shell and what it starts have closed it, a read
  // of the near side ends.
  ::close(far);
  ::close(report[1]);
  if (pid < 0) {
    ::close(report[0]);
    ::close(near);
    return fail(terminal_failure("the shell did not start: ", err));
  }
  int exec_err = 0;
  ssize_t n;
  while ((n = ::read(report[0], &exec_err, sizeof exec_err)) < 0 && errno == EINTR) {}
  ::close(report[0]);
  if (n == static_cast<ssize_t>(sizeof exec_err)) {
    int st = 0;
    while (::waitpid(pid, &st, 0) < 0 && errno == EINTR) {}
    ::close(near);
    return fail(terminal_failure("the shell did not start: ", exec_err));
  }
  // A write to a terminal whose other side has gone must give an error, not kill us.
  ::signal(SIGPIPE, SIG_IGN);
  std::unique_ptr<PseudoTerminal> terminal(new PseudoTerminal);
  terminal->near_ = near;
  terminal->pid_ = pid;
  terminal->pidfd_ = open_pidfd(pid);
  return terminal;
}

PseudoTerminal::~PseudoTerminal() {
  if (signal_session(SIGKILL)) {
    int st = 0;
    while (::waitpid(pid_, &st, 0) < 0 && errno == EINTR) {}
  }
  close_terminal_fd(pidfd_);
  close_terminal_fd(near_);
}

std::optional<OutputPipe> PseudoTerminal::own_output() const {
  const int fd = ::fcntl(near_, F_DUPFD_CLOEXEC, 0);
  if (fd < 0) return std::nullopt;
  return OutputPipe(fd);
}

std::error_code PseudoTerminal::write_all(std::span<const std::uint8_t> bytes) {
  return write_all_to(near_, bytes.data(), bytes.size());
}

std::error_code PseudoTerminal::resize(std::uint16_t columns, std::uint16_t rows) {
  winsize size{};
  size.ws_col = columns;
  size.ws_row = rows;
  if (::ioctl(near_, TIOCSWINSZ, &size) != 0) return terminal_errno();
  return {};
}

bool PseudoTerminal::wait_for_end(std::optional<std::chrono::milliseconds> limit) const {
  using Clock = std::chrono::steady_clock;
  const auto until = limit ? Clock::now() + *limit : Clock::time_point::max();
  for (;;) {
    siginfo_t info{};
    int r;
    while ((r = ::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT)) < 0 &&
           errno == EINTR) {}
    // Reaped already, or no child of ours: it has ended as far as anybody can wait for it.
    if (r < 0 || info.si_pid == pid_) return true;
    const auto now = Clock::now();
    if (now >= until) return false;
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - now);
    if (pidfd_ >= 0) {
      pollfd ended{pidfd_, POLLIN, 0};
      const int wait_ms =
          limit ? static_cast<int>(std::min<std::int64_t>(left.count() + 1, 60'000)) : 60'000;
      (void)::poll(&ended, 1, wait_ms);
    } else {
      std::this_thread::sleep_for(std::min(left, std::chrono::milliseconds(20)));
    }
  }
}

std::optional<ExitStatus> PseudoTerminal::reap() {
  std::lock_guard lock(reaping_);
  if (reaped_) return std::nullopt;
  auto status = process_exit_code(pid_);
  if (status) reaped_ = true;
  return status;
}

bool PseudoTerminal::signal_session(int signal) {
  std::lock_guard lock(reaping_);
  if (reaped_ || pid_ <= 0) return false;
  // The shell leads its session, so the session's id and the shell's group's are its pid; a job of
  // an interactive shell runs in a group of its own within the session.
  (void)::kill(-pid_, signal);
  (void)::kill(pid_, signal);
  const auto session = static_cast<std::uint32_t>(pid_);
  for (const auto& p : process_table())
    if (p.session == session && p.pid != session) (void)::kill(static_cast<pid_t>(p.pid), signal);
  return true;
}

}  // namespace tavrin::platform

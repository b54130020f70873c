#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#if defined(__linux__)
#include <sys/prctl.h>
#endif

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <fmt/format.h>
#include <functional>
#include <mutex>
#include <system_error>
#include <thread>

#include "tavrin/platform/process.hpp"

#include "child_setup.hpp"
#include "exec_args.hpp"
#include "forker.hpp"
#include "write_all.hpp"

namespace tavrin::platform {
namespace {

std::error_code last_error() { return {errno, std::system_category()}; }

void close_fd(int& fd) {
  if (fd >= 0) {
    ::close(fd);
    fd = -1;
  }
}

ExitStatus exit_status_of(int status) {
  ExitStatus ended;
  if (WIFEXITED(status))
    ended.code = WEXITSTATUS(status);
  else if (WIFSIGNALED(status))
    ended.signal = WTERMSIG(status);
  return ended;
}

int status_code(int status) {
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return -1;
}

// Has a program started by posix_spawn close every descriptor above the standard three first,
// where the C library can (glibc from 2.34).
void add_close_others([[maybe_unused]] posix_spawn_file_actions_t& actions) {
#if defined(__GLIBC__) && (__GLIBC__ > 2 || (__GLIBC__ == 2 && __GLIBC_MINOR__ >= 34))
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);
#endif
}

// The thread every child is forked from. A parent-death signal follows the thread that forked the
// child, not its process, and the threads that start children (a pool's) come and go; this one
// lives as long as the process, so a child's signal comes when the process ends, and only then.
class Forker {
 public:
  // Null when its thread cannot be started.
  static Forker* get() {
    std::lock_guard lock(made_mutex_);
    if (made_) return made_;
    // Never destroyed: the thread may still be waiting for work as the process exits.
    auto* f = new Forker;
    try {
      std::thread([f] { f->serve(); }).detach();
    } catch (const std::system_error&) {
      delete f;
      return nullptr;
    }
    static const int watched = ::pthread_atfork(&before_fork, &after_fork, &in_child_of_fork);
    (void)watched;
    made_ = f;
    return f;
  }

  // Forks on the thread; `child` runs in the new process and does not return. Gives the child's
  // id, or -1 with the system's error in `err`.
  pid_t fork(const std::function<void()>& child, int& err) {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [this] { return job_ == nullptr; });
    Job job{&child};
    job_ = &job;
    changed_.notify_all();
    changed_.wait(lock, [&job] { return job.done; });
    err = job.err;
    return job.pid;
  }

 private:
  struct Job {
    const std::function<void()>* child;
    pid_t pid = -1;
    int err = 0;
    bool done = false;
  };

  void serve() {
    // Signals sent to the process go to its other threads.
    sigset_t all;
    sigfillset(&all);
    ::pthread_sigmask(SIG_BLOCK, &all, nullptr);
    std::unique_lock lock(mutex_);
    for (;;) {
      changed_.wait(lock, [this] { return job_ != nullptr && !job_->done; });
      Job& job = *job_;
      job.pid = ::fork();
      if (job.pid == 0) {
        (*job.child)();
        ::_exit(127);
      }
      job.err = job.pid < 0 ? errno : 0;
      job.done = true;
      job_ = nullptr;
      changed_.notify_all();
    }
  }

  // A process forked from this one (and not yet a program of its own) has no such thread: it
  // makes one of its own when it starts a child.
  static void before_fork() { made_mutex_.lock(); }
  static void after_fork() { made_mutex_.unlock(); }
  static void in_child_of_fork() {
    made_ = nullptr;
    made_mutex_.unlock();
  }

  static inline std::mutex made_mutex_;
  static inline Forker* made_ = nullptr;
  std::mutex mutex_;
  std::condition_variable changed_;
  Job* job_ = nullptr;
};

// The program's path: as given when it holds a "/", else the first executable file of its name
// along PATH; none when there is none.
std::optional<std::string> program_path(const std::string& program, bool search) {
  if (!search || program.find('/') != std::string::npos) return program;
  const char* path = std::getenv("PATH");
  std::string_view dirs = path && *path ? path : "/usr/local/bin:/usr/bin:/bin";
  for (;;) {
    const auto colon = dirs.find(':');
    std::string dir(dirs.substr(0, colon));
    std::string full = (dir.empty() ? std::string(".") : dir) + "/" + program;
    if (::access(full.c_str(), X_OK) == 0) return full;
    if (colon == std::string_view::npos) return std::nullopt;
    dirs.remove_prefix(colon + 1);
  }
}

}  // namespace

OutputPipe& OutputPipe::operator=(OutputPipe&& o) noexcept {
  if (this != &o) {
    close();
    fd_ = o.fd_;
    o.fd_ = -1;
  }
  return *this;
}

std::error_code OutputPipe::read_some(std::uint8_t* data, std::size_t size, std::size_t& got) {
  got = 0;
  if (fd_ < 0) return std::make_error_code(std::errc::broken_pipe);
  for (;;) {
    const ssize_t r = ::read(fd_, data, size);
    if (r < 0) {
      if (errno == EINTR) continue;
      return last_error();
    }
    got = static_cast<std::size_t>(r);
    return {};
  }
}

void OutputPipe::close() { close_fd(fd_); }

ChildProcess::ChildProcess(ChildProcess&& o) noexcept
    : pid_(o.pid_),
      in_fd_(o.in_fd_),
      out_fd_(o.out_fd_),
      status_(o.status_),
      own_group_(o.own_group_) {
  o.pid_ = -1;
  o.in_fd_ = o.out_fd_ = -1;
}

ChildProcess& ChildProcess::operator=(ChildProcess&& o) noexcept {
  if (this != &o) {
    release();
    pid_ = o.pid_;
    in_fd_ = o.in_fd_;
    out_fd_ = o.out_fd_;
    status_ = o.status_;
    own_group_ = o.own_group_;
    o.pid_ = -1;
    o.in_fd_ = o.out_fd_ = -1;
  }
  return *this;
}

ChildProcess::~ChildProcess() { release(); }

void ChildProcess::release() {
  close_fd(in_fd_);
  if (pid_ > 0 && !status_) {
    kill();
    int st = 0;
    while (::waitpid(pid_, &st, 0) < 0 && errno == EINTR) {}
  }
  close_fd(out_fd_);
  pid_ = -1;
}

Result<ChildProcess> ChildProcess::spawn(const std::string& program,
                                         const std::vector<std::string>& args,
                                         const std::vector<std::string>& extra_env) {
  SpawnOptions options;
  options.env = extra_env;
  return spawn(program, args, options);
}

Result<ChildProcess> ChildProcess::spawn(const std::string& program,
                                         const std::vector<std::string>& args,
                                         const SpawnOptions& options) {
  const auto path = program_path(program, options.search_path);
  if (!path)
    return fail_os(fmt::format("cannot start {} ({})", program, std::strerror(ENOENT)), ENOENT);
  // Every descriptor the child is given is opened here, before the fork; the child only moves
  // them into place.
  std::vector<int> opened;
  auto close_opened = [&opened] {
    for (int fd : opened) ::close(fd);
  };
  auto make_pipe = [&](int(&fds)[2]) {
    if (::pipe2(fds, O_CLOEXEC) != 0) return false;
    opened.push_back(fds[0]);
    opened.push_back(fds[1]);
    return true;
  };
  int in_pipe[2] = {-1, -1}, out_pipe[2], err_pipe[2];
  int null_in = -1, error_fd = -1;
  if (options.input_closed) {
    null_in = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    if (null_in < 0) return fail(std::strerror(errno));
    opened.push_back(null_in);
  } else if (!make_pipe(in_pipe)) {
    return fail(std::strerror(errno));
  }
  if (!make_pipe(out_pipe)) {
    const int err = errno;
    close_opened();
    return fail(std::strerror(err));
  }
  const bool to_file =
      options.error_output == ErrorOutput::File || options.error_output == ErrorOutput::Appended;
  if (to_file)
    error_fd = ::open(options.error_file.c_str(),
                      O_WRONLY | O_CREAT | O_CLOEXEC |
                          (options.error_output == ErrorOutput::Appended ? O_APPEND : O_TRUNC),
                      0644);
  if (options.error_output == ErrorOutput::Discard || (to_file && error_fd < 0))
    error_fd = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  if (error_fd >= 0) opened.push_back(error_fd);
  int log_fd = -1;
  if (!options.output_append_file.empty()) {
    log_fd =
        ::open(options.output_append_file.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (log_fd < 0) {
      const int err = errno;
      close_opened();
      return fail_os(fmt::format("cannot open {} ({})", options.output_append_file.string(),
                                 std::strerror(err)),
                     err);
    }
    opened.push_back(log_fd);
  }
  const std::string folder = options.working_folder.string();
  ExecArgs exec(*path, args, options.env, options.env_removed);
  // An error pipe tells the parent whether exec failed, and why.
  if (!make_pipe(err_pipe)) {
    const int err = errno;
    close_opened();
    return fail(std::strerror(err));
  }
  // What the child does before it becomes the program: nothing but async-signal-safe calls.
  const pid_t parent = ::getpid();
  const bool own_group = options.own_group;
  const bool output_joins = options.error_output == ErrorOutput::Output;
  const std::function<void()> in_child = [&] {
#if defined(__linux__)
    // Killed when this process ends, however it ends; a parent already gone before the signal was
    // asked for is seen by the parent the child has now.
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
#endif
    if (::getppid() != parent) ::_exit(127);
    // The forking thread blocks every signal; the program starts with none blocked.
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    if (own_group) ::setpgid(0, 0);
    ::dup2(null_in >= 0 ? null_in : in_pipe[0], 0);
    ::dup2(out_pipe[1], 1);
    if (error_fd >= 0) ::dup2(error_fd, 2);
    if (output_joins) ::dup2(out_pipe[1], 2);
    if (log_fd >= 0) {
      ::dup2(log_fd, 1);
      ::dup2(log_fd, 2);
    }
    close_others_on_exec();
    if (!folder.empty() && ::chdir(folder.c_str()) != 0) {
      int err = errno;
      [[maybe_unused]] auto n = ::write(err_pipe[1], &err, sizeof err);
      ::_exit(127);
    }
    ::execve(exec.argv_store[0].c_str(), exec.argv.data(), exec.envp.data());
    int err = errno;
    [[maybe_unused]] auto n = ::write(err_pipe[1], &err, sizeof err);
    ::_exit(127);
  };
  Forker* forker = Forker::get();
  int err = 0;
  const pid_t pid = forker ? forker->fork(in_child, err) : -1;
  if (!forker) err = EAGAIN;
  if (pid < 0) {
    close_opened();
    return fail(std::strerror(err));
  }
  // The parent keeps only its ends of the two pipes and the read end of the error pipe.
  for (int fd : opened)
    if (fd != in_pipe[1] && fd != out_pipe[0] && fd != err_pipe[0]) ::close(fd);
  ChildProcess child;
  child.pid_ = pid;
  child.in_fd_ = in_pipe[1];
  child.out_fd_ = out_pipe[0];
  child.own_group_ = own_group;
  int exec_err = 0;
  ssize_t n;
  while ((n = ::read(err_pipe[0], &exec_err, sizeof exec_err)) < 0 && errno == EINTR) {}
  ::close(err_pipe[0]);
  if (n == static_cast<ssize_t>(sizeof exec_err)) {
    child.wait_or_kill(1);
    return fail_os(fmt::format("cannot start {} ({})", program, std::strerror(exec_err)), exec_err);
  }
  // A write to a child that has gone must give an error, not kill us.
  ::signal(SIGPIPE, SIG_IGN);
  return child;
}

std::error_code ChildProcess::write_all(const std::uint8_t* data, std::size_t size) {
  if (in_fd_ < 0) return std::make_error_code(std::errc::broken_pipe);
  return write_all_to(in_fd_, data, size);
}

std::error_code ChildProcess::read_some(std::uint8_t* data, std::size_t size, std::size_t& got) {
  got = 0;
  if (out_fd_ < 0) return std::make_error_code(std::errc::broken_pipe);
  for (;;) {
    ssize_t r = ::read(out_fd_, data, size);
    if (r < 0) {
      if (errno == EINTR) continue;
      return last_error();
    }
    got = static_cast<std::size_t>(r);
    return {};
  }
}

std::error_code ChildProcess::read_exact(std::uint8_t* data, std::size_t size) {
  while (size > 0) {
    std::size_t got = 0;
    if (auto ec = read_some(data, size, got)) return ec;
    if (got == 0) return std::make_error_code(std::errc::broken_pipe);
    data += got;
    size -= got;
  }
  return {};
}

void ChildProcess::close_stdin() { close_fd(in_fd_); }

std::optional<int> ChildProcess::try_wait() {
  if (status_) return status_;
  if (pid_ <= 0) return std::nullopt;
  int st = 0;
  pid_t r = ::waitpid(pid_, &st, WNOHANG);
  if (r == pid_) status_ = status_code(st);
  return status_;
}

int ChildProcess::wait_or_kill(double seconds) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  for (;;) {
    if (auto s = try_wait()) return *s;
    if (std::chrono::steady_clock::now() >= deadline) {
      kill();
      int st = 0;
      while (::waitpid(pid_, &st, 0) < 0 && errno == EINTR) {}
      status_ = status_code(st);
      return *status_;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

int ChildProcess::wait() {
  if (status_) return *status_;
  if (pid_ <= 0) return -1;
  int st = 0;
  pid_t r;
  while ((r = ::waitpid(pid_, &st, 0)) < 0 && errno == EINTR) {}
  status_ = r == pid_ ? status_code(st) : -1;
  return *status_;
}

void ChildProcess::kill() {
  if (pid_ <= 0 || status_) return;
  // The group goes first: a child that ended leaves its group's other members running.
  if (own_group_) ::kill(-pid_, SIGKILL);
  ::kill(pid_, SIGKILL);
}

OutputPipe ChildProcess::take_output() {
  OutputPipe pipe(out_fd_);
  out_fd_ = -1;
  return pipe;
}

std::error_code ChildProcess::limit_memory(std::uint64_t bytes) {
  if (bytes == 0 || pid_ <= 0) return {};
  struct rlimit lim{static_cast<rlim_t>(bytes), static_cast<rlim_t>(bytes)};
  if (::prlimit(pid_, RLIMIT_DATA, &lim, nullptr) != 0) return last_error();
  return {};
}

pid_t fork_on_lasting_thread(const std::function<void()>& child, int& err) {
  Forker* forker = Forker::get();
  if (!forker) {
    err = EAGAIN;
    return -1;
  }
  return forker->fork(child, err);
}

std::optional<ExitStatus> process_exit_code(pid_t pid) {
  if (pid <= 0) return std::nullopt;
  int st = 0;
  pid_t r;
  while ((r = ::waitpid(pid, &st, WNOHANG)) < 0 && errno == EINTR) {}
  if (r != pid) return std::nullopt;
  return exit_status_of(st);
}

Result<ExitStatus> run_and_wait(const std::vector<std::string>& words) {
  if (words.empty()) return fail("an empty command");
  std::vector<std::string> store(words);
  std::vector<char*> argv;
  for (auto& w : store) argv.push_back(w.data());
  argv.push_back(nullptr);
  pid_t pid = -1;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  add_close_others(actions);
  // posix_spawnp reports a program that cannot be executed through its result, not through the
  // child's exit status.
  int err = ::posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (err != 0)
    return fail_os(fmt::format("cannot start {} ({})", words[0], std::strerror(err)), err);
  int st = 0;
  while (::waitpid(pid, &st, 0) < 0) {
    if (errno != EINTR)
      return fail(fmt::format("cannot wait for {} ({})", words[0], std::strerror(errno)));
  }
  return exit_status_of(st);
}

std::optional<std::string> run_for_output(const std::vector<std::string>& words,
                                          std::size_t limit) {
  if (words.empty()) return std::nullopt;
  int out[2];
  if (::pipe2(out, O_CLOEXEC) != 0) return std::nullopt;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  add_close_others(actions);
  std::vector<std::string> store(words);
  std::vector<char*> argv;
  for (auto& w : store) argv.push_back(w.data());
  argv.push_back(nullptr);
  pid_t pid = -1;
  const int err = ::posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(out[1]);
  if (err != 0) {
    ::close(out[0]);
    return std::nullopt;
  }
  std::string text;
  char buf[4096];
  for (;;) {
    const ssize_t n = ::read(out[0], buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    const std::size_t room = limit > text.size() ? limit - text.size() : 0;
    text.append(buf, std::min(room, static_cast<std::size_t>(n)));
  }
  ::close(out[0]);
  int st = 0;
  while (::waitpid(pid, &st, 0) < 0 && errno == EINTR) {}
  return text;
}

}  // namespace tavrin::platform

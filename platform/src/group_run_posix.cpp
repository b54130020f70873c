// Running a program in its own process group, with a time limit that ends the whole group.
#include "tavrin/platform/group_run.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <future>
#include <thread>

#include "child_setup.hpp"
#include "exec_args.hpp"
#include "tavrin/platform/process_table.hpp"

namespace tavrin::platform {
namespace {

struct Collected {
  bool ok = true;
  std::string text;
};

// Reads the output to its end, then reaps the program.
Collected collect(int fd, pid_t pid) {
  Collected c;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      c = {false, std::strerror(errno)};
      break;
    }
    if (n == 0) break;
    if (c.text.size() + static_cast<std::size_t>(n) > kGroupRunOutputMost) {
      ::kill(-pid, SIGKILL);
      c = {false, "the output is too long"};
      break;
    }
    c.text.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  int st = 0;
  while (::waitpid(pid, &st, 0) < 0 && errno == EINTR) {}
  return c;
}

}  // namespace

GroupRun run_in_group(const std::string& program, const std::vector<std::string>& args,
                      const std::vector<std::string>& extra_env, std::string_view input,
                      std::chrono::milliseconds limit,
                      const std::filesystem::path& working_folder) {
  using O = GroupRun::Outcome;
  ExecArgs exec(program, args, extra_env);
  const std::string folder = working_folder.string();

  int in_pipe[2], out_pipe[2], err_pipe[2];
  if (::pipe2(in_pipe, O_CLOEXEC) != 0) return {O::NotStarted, std::strerror(errno)};
  if (::pipe2(out_pipe, O_CLOEXEC) != 0) {
    int err = errno;
    for (int fd : in_pipe) ::close(fd);
    return {O::NotStarted, std::strerror(err)};
  }
  if (::pipe2(err_pipe, O_CLOEXEC) != 0) {
    int err = errno;
    for (int fd : {in_pipe[0], in_pipe[1], out_pipe[0], out_pipe[1]}) ::close(fd);
    return {O::NotStarted, std::strerror(err)};
  }
  int null_fd = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  pid_t pid = ::fork();
  if (pid < 0) {
    int err = errno;
    for (int fd :
         {in_pipe[0], in_pipe[1], out_pipe[0], out_pipe[1], err_pipe[0], err_pipe[1], null_fd})
      if (fd >= 0) ::close(fd);
    return {O::NotStarted, std::strerror(err)};
  }
  if (pid == 0) {
    ::setpgid(0, 0);
    ::dup2(in_pipe[0], 0);
    ::dup2(out_pipe[1], 1);
    if (null_fd >= 0) ::dup2(null_fd, 2);
    close_others_on_exec();
    if (!folder.empty() && ::chdir(folder.c_str()) != 0) {
      int err = errno;
      [[maybe_unused]] auto n = ::write(err_pipe[1], &err, sizeof err);
      ::_exit(127);
    }
    ::execvpe(program.c_str(), exec.argv.data(), exec.envp.data());
    int err = errno;
    [[maybe_unused]] auto n = ::write(err_pipe[1], &err, sizeof err);
    ::_exit(127);
  }
  ::setpgid(pid, pid);  // also here, so that a kill of the group never misses a child not yet in it
  for (int fd : {in_pipe[0], out_pipe[1], err_pipe[1], null_fd})
    if (fd >= 0) ::close(fd);
  int exec_err = 0;
  ssize_t n;
  while ((n = ::read(err_pipe[0], &exec_err, sizeof exec_err)) < 0 && errno == EINTR) {}
  ::close(err_pipe[0]);
  if (n == static_cast<ssize_t>(sizeof exec_err)) {
    ::close(in_pipe[1]);
    ::close(out_pipe[0]);
    int st = 0;
    while (::waitpid(pid, &st, 0) < 0 && errno == EINTR) {}
    return {O::NotStarted, std::strerror(exec_err)};
  }

  // The output is collected while the input is written: a program that answers before it has
  // read everything never blocks us.
  std::packaged_task<Collected()> task([fd = out_pipe[0], pid] { return collect(fd, pid); });
  auto outcome = task.get_future();
  std::thread collector(std::move(task));
  ::signal(SIGPIPE, SIG_IGN);  // a write to a program that has gone gives an error, not our end
  std::string write_error;
  for (std::size_t off = 0; off < input.size();) {
    ssize_t w = ::write(in_pipe[1], input.data() + off, input.size() - off);
    if (w < 0 && errno == EINTR) continue;
    if (w < 0) {
      write_error = std::strerror(errno);
      break;
    }
    off += static_cast<std::size_t>(w);
  }
  ::close(in_pipe[1]);
  // Once the group is killed the collector ends with it; it is not waited for, since a process
  // that left the group could keep the output open.
  if (!write_error.empty()) {
    ::kill(-pid, SIGKILL);
    collector.detach();
    return {O::WriteFailed, write_error};
  }
  if (outcome.wait_for(limit) != std::future_status::ready) {
    // The processes that left the group go too, found by their parents while the program stands.
    kill_process_tree(static_cast<std::uint32_t>(pid));
    ::kill(-pid, SIGKILL);
    collector.detach();
    return {O::TimedOut, {}};
  }
  collector.join();
  Collected c = outcome.get();
  if (!c.ok) return {O::CollectFailed, std::move(c.text)};
  return {O::Output, std::move(c.text)};
}

}  // namespace tavrin::platform

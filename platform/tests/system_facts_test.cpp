// Facts about this computer: the user's folders and what the system tells of its processors.
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <string>

#include "tavrin/platform/system_facts.hpp"

using namespace tavrin::platform;

TEST(SystemFacts, UserFolders) {
  const char* home = std::getenv("HOME");
  std::string saved_home = home ? home : "";
  ::setenv("HOME", "/home/someone", 1);
  ::setenv("XDG_DATA_HOME", "/xdg/data", 1);
  EXPECT_EQ(user_data_folder(), "/xdg/data");
  // Where `serve` keeps its data without --data, and the desktop app writes "presence".
  EXPECT_EQ(node_default_data_folder(), "/xdg/data/tavrin");
  ::setenv("XDG_DATA_HOME", "relative/data", 1);  // only an absolute path counts
  EXPECT_EQ(user_data_folder(), "/home/someone/.local/share");
  ::unsetenv("XDG_DATA_HOME");
  EXPECT_EQ(user_data_folder(), "/home/someone/.local/share");
  ::unsetenv("XDG_CONFIG_HOME");
  EXPECT_EQ(user_config_folder(), "/home/someone/.config");
  ::unsetenv("HOME");
  EXPECT_EQ(user_data_folder(), ".");
  if (home) ::setenv("HOME", saved_home.c_str(), 1);
}

TEST(SystemFacts, ThisComputer) {
  EXPECT_GE(logical_processors(), 1u);
  EXPECT_GT(memory_total_bytes(), 0u);
  auto cores = physical_cores();
  if (cores) {
    EXPECT_GE(*cores, 1u);
    EXPECT_LE(*cores, logical_processors());
    EXPECT_EQ(core_efficiency_classes().size(), *cores);
  }
  EXPECT_FALSE(host_name().empty());
  EXPECT_EQ(boot_id().size(), 36u) << boot_id();
  EXPECT_EQ(boot_id(), boot_id());
  EXPECT_NE(os_long_version().find("Linux"), std::string::npos);
  auto self = executable_path();
  ASSERT_TRUE(self);
  EXPECT_EQ(self->filename(), "tavrin-platform-tests");
#if defined(__x86_64__)
  // AVX2 without AVX does not exist.
  if (cpu_features().avx2) {
    EXPECT_TRUE(cpu_features().avx);
  }
#endif
}

namespace {

// This process's scheduling group as the system names it ("/autogroup-N nice K"); "" without one.
std::string scheduling_group_line() {
  std::ifstream in("/proc/self/autogroup");
  std::string line;
  std::getline(in, line);
  return line;
}

struct Scheduling {
  bool leads_session = false;
  int nice = 0;
  std::string group;
};

// What a child process is after `prepare` ran in it.
Scheduling in_child(void (*prepare)()) {
  int fds[2];
  if (::pipe(fds) != 0) return {};
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(fds[0]);
    prepare();
    char out[300] = {};
    out[0] = ::getsid(0) == ::getpid() ? 1 : 0;
    out[1] = static_cast<char>(::getpriority(PRIO_PROCESS, 0));
    const int fd = ::open("/proc/self/autogroup", O_RDONLY);
    ssize_t n = fd >= 0 ? ::read(fd, out + 2, sizeof out - 2) : 0;
    if (n < 0) n = 0;
    [[maybe_unused]] auto w = ::write(fds[1], out, static_cast<std::size_t>(n) + 2);
    ::_exit(0);
  }
  ::close(fds[1]);
  std::string got;
  char buf[300];
  ssize_t n;
  while ((n = ::read(fds[0], buf, sizeof buf)) > 0) got.append(buf, static_cast<std::size_t>(n));
  ::close(fds[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  if (got.size() < 2) return {};
  Scheduling s{got[0] == 1, got[1], got.substr(2)};
  if (const auto end = s.group.find('\n'); end != std::string::npos) s.group.resize(end);
  return s;
}

bool groups_by_session() {
  std::ifstream in("/proc/sys/kernel/sched_autogroup_enabled");
  int on = 0;
  return in >> on && on == 1 && !scheduling_group_line().empty();
}

}  // namespace

// A helper in a scheduling group of its own lowers that group with itself; a process that shares
// its starter's session lowers only itself, and the session's group keeps its weight.
TEST(SystemFacts, ALoweredHelperWeighsLessInAGroupOfItsOwn) {
  const std::string starters = scheduling_group_line();
  const Scheduling apart = in_child([] {
    take_own_scheduling_group();
    set_process_priority(Priority::BelowNormal);
  });
  EXPECT_TRUE(apart.leads_session);
  EXPECT_EQ(apart.nice, 10);
  const Scheduling along = in_child([] { set_process_priority(Priority::Idle); });
  EXPECT_FALSE(along.leads_session);
  EXPECT_EQ(along.nice, 19);
  if (!groups_by_session()) GTEST_SKIP() << "the system does not group by session";
  EXPECT_NE(apart.group, starters);
  EXPECT_TRUE(apart.group.ends_with(" nice 10")) << apart.group;
  EXPECT_EQ(along.group, starters);
  EXPECT_EQ(scheduling_group_line(), starters);
}

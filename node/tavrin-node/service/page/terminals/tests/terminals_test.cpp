#include "tavrin/service/page/terminals/terminals.hpp"

#include <gtest/gtest.h>

#include <csignal>
// Raw fork, kill and waitpid: a child process stands in for a terminal's program.
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <thread>
#include <vector>

#include "tavrin/platform/process_table.hpp"

namespace tavrin::service::page::terminals {
namespace {

using platform::ProcessEntry;

ProcessEntry process(std::uint32_t pid, std::uint32_t parent, std::string name) {
  ProcessEntry p;
  p.pid = pid;
  p.parent = parent;
  p.name = std::move(name);
  return p;
}

TEST(ShellIsBusy, OnlyADirectChildOtherThanAConsoleHostCounts) {
  struct Case {
    const char* what;
    std::vector<ProcessEntry> processes;
    bool busy;
  };
  const std::vector<Case> cases{
      {"no child", {process(10, 1, "bash")}, false},
      {"console hosts in any case",
       {process(10, 1, "pwsh.exe"), process(11, 10, "OpenConsole.EXE"),
        process(12, 10, "conhost.exe")},
       false},
      {"a program",
       {process(10, 1, "bash"), process(11, 10, "conhost.exe"), process(12, 10, "make")},
       true},
      {"a grandchild alone",
       {process(10, 1, "bash"), process(11, 10, "conhost.exe"), process(12, 11, "make")},
       false},
      {"another shell's child",
       {process(10, 1, "bash"), process(20, 1, "bash"), process(21, 20, "vim")},
       false},
  };
  for (const auto& c : cases) EXPECT_EQ(shell_is_busy(10, c.processes), c.busy) << c.what;
}

TEST(ShellIsBusy, SeesARealShellRunningACommand) {
  const pid_t shell = fork();
  ASSERT_GE(shell, 0);
  if (shell == 0) {
    setpgid(0, 0);  // the shell and its command in a group of their own, ended together below
    execl("/bin/sh", "sh", "-c", "sleep 30; true", static_cast<char*>(nullptr));
    _exit(127);
  }
  setpgid(shell, shell);
  bool busy = false;
  for (int i = 0; i < 100 && !busy; ++i) {
    busy = shell_is_busy(static_cast<std::uint32_t>(shell));
    if (!busy) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_TRUE(busy);
  // The whole group: a `sleep` left behind would hold the test's output open for its 30 seconds.
  kill(-shell, SIGKILL);
  waitpid(shell, nullptr, 0);
}

TEST(TerminalEntries, ListEveryTerminalWithItsStateInKeyOrder) {
  TerminalTable table;
  auto ended = std::make_shared<Terminal>();
  ended->state = TerminalState{"t1", "/bin/bash", 1700000000500, true, 0, 0};
  table.emplace("k1", ended);
  auto running = std::make_shared<Terminal>();
  // A process id that no process has: nothing runs in it.
  running->state = TerminalState{"t2", "/bin/zsh", 1700000001000, false, std::nullopt, 0x7ffffff0};
  table.emplace("k2", running);

  const nlohmann::json entries = terminal_entries(table);
  ASSERT_EQ(entries.size(), 2u);
  for (const auto& e : entries) {
    if (e["key"] == "k1")
      EXPECT_EQ(
          e.dump(),
          R"({"busy":false,"code":0,"ended":true,"id":"t1","key":"k1","shell":"/bin/bash","started":1700000000500})");
    else
      EXPECT_EQ(
          e.dump(),
          R"({"busy":false,"code":null,"ended":false,"id":"t2","key":"k2","shell":"/bin/zsh","started":1700000001000})");
  }
}

}  // namespace
}  // namespace tavrin::service::page::terminals

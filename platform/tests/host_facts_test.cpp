// The readers of the kernel's processor and interface counters on fixed texts, and the process
// facts the host overview shows (owner, start time, command line) on this test's own child.
#include <gtest/gtest.h>
#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <ctime>
#include <optional>
#include <string_view>
#include <thread>

#include "tavrin/platform/net_tables.hpp"
#include "tavrin/platform/process.hpp"
#include "tavrin/platform/process_table.hpp"
#include "tavrin/platform/system_facts.hpp"
#include "tavrin/platform/system_load.hpp"

using namespace tavrin::platform;

TEST(HostFacts, ProcessorLinesOnePerLogicalProcessor) {
  const auto cpus = parse_per_cpu_times(
      "cpu  10 0 10 80 0 0 0 0 0 0\n"
      "cpu0 5 0 5 40 0 0 0 0 0 0\n"
      "cpu1 1 1 1 1 1 1 1 1\n"
      "cpux 1 1 1 1\n"
      "cpu2 1 2\n"
      "intr 5 6\n");
  ASSERT_EQ(cpus.size(), 2u);
  EXPECT_EQ(cpus[0].busy, 10u);
  EXPECT_EQ(cpus[0].total, 50u);
  EXPECT_EQ(cpus[1].busy, 5u);  // the eighth counter is stolen time
  EXPECT_EQ(cpus[1].stolen, 1u);
  EXPECT_EQ(cpus[1].total, 8u);
  EXPECT_EQ(parse_cpu_times("cpu0 5 0 5 40\ncpu  10 0 10 80\n")->total, 100u);
  EXPECT_EQ(read_per_cpu_times().size(), logical_processors());
  // The processors this test may run on are some of those the counters list, each once.
  const auto usable = usable_processors();
  ASSERT_FALSE(usable.empty());
  EXPECT_TRUE(std::is_sorted(usable.begin(), usable.end()));
  EXPECT_EQ(std::adjacent_find(usable.begin(), usable.end()), usable.end());
  EXPECT_LT(usable.back(), logical_processors());
}

// A process held to some processors (taskset, a cpuset) shares only those with the rest of the
// computer: their lines are read together, by their numbers, which skip processors offline.
TEST(HostFacts, TheTimesOfTheProcessorsThisProcessMayRunOn) {
  const std::string_view text =
      "cpu  18 0 8 68 0 0 0 2\n"
      "cpu0 5 0 5 40\n"
      "cpu2 1 0 1 8\n"
      "cpu3 x 1 1 1\n"
      "cpu5 2 0 0 8 0 0 0 2\n"
      "cpu0 9 9 9 9\n";
  struct Case {
    std::vector<unsigned> processors;
    std::optional<CpuTimes> times;
  };
  const Case cases[] = {
      {{0}, CpuTimes{10, 50, 0}}, {{0, 2}, CpuTimes{12, 60, 0}}, {{2, 5}, CpuTimes{4, 22, 2}},
      {{1}, std::nullopt},     // no line: offline, or beyond the computer's
      {{0, 3}, std::nullopt},  // a line that does not read
      {{}, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.processors));
    const auto times = parse_cpu_times_of(text, c.processors);
    ASSERT_EQ(times.has_value(), c.times.has_value());
    if (!times) continue;
    EXPECT_EQ(times->busy, c.times->busy);
    EXPECT_EQ(times->total, c.times->total);
    EXPECT_EQ(times->stolen, c.times->stolen);
  }

  // This thread's processors as the system gives them: all it may use, then the one it is held to.
  const auto usable = usable_processors();
  ASSERT_FALSE(usable.empty());
  auto read = read_usable_cpu_times();
  ASSERT_TRUE(read);
  EXPECT_EQ(read->processors, usable);
  EXPECT_EQ(read->count, usable.size());
  cpu_set_t all, one;
  ASSERT_EQ(sched_getaffinity(0, sizeof all, &all), 0);
  CPU_ZERO(&one);
  CPU_SET(usable.back(), &one);
  ASSERT_EQ(sched_setaffinity(0, sizeof one, &one), 0);
  read = read_usable_cpu_times();
  ASSERT_EQ(sched_setaffinity(0, sizeof all, &all), 0);
  ASSERT_TRUE(read);
  EXPECT_EQ(read->processors, std::vector<unsigned>{usable.back()});
  EXPECT_EQ(read->count, 1u);
  EXPECT_LE(read->times.busy, read->times.total);
}

TEST(HostFacts, InterfaceCounters) {
  const auto counters = parse_interface_counters(
      "Inter-|   Receive                                                |  Transmit\n"
      " face |bytes    packets errs drop fifo frame compressed multicast|bytes    packets errs "
      "drop fifo colls carrier compressed\n"
      "    lo: 1000      10    0    0    0     0          0         0     1000      10    0    0   "
      " 0     0       0          0\n"
      "  eth0:123456789 100 0 0 0 0 0 0 987654 50 0 0 0 0 0 0\n"
      " bad0: 1 2 3\n");
  ASSERT_EQ(counters.size(), 2u);
  EXPECT_EQ(counters[1].name, "eth0");
  EXPECT_EQ(counters[1].received, 123456789u);
  EXPECT_EQ(counters[1].sent, 987654u);
  EXPECT_FALSE(socket_table_text("../self/environ"));
  EXPECT_TRUE(socket_table_text("tcp"));
}

TEST(HostFacts, ProcessOwnerStartAndCommandLine) {
  // A shell that waits on its input, with an argument holding a space.
  auto child = ChildProcess::spawn("/bin/sh", {"-c", "read line", "x y"});
  ASSERT_TRUE(child) << child.error().message;
  const auto pid = static_cast<std::uint32_t>(child->pid());
  auto entry = process_entry(pid);
  ASSERT_TRUE(entry);
  EXPECT_EQ(entry->owner, static_cast<std::uint32_t>(::getuid()));
  const auto now = static_cast<std::uint64_t>(std::time(nullptr));
  EXPECT_LE(entry->start_seconds, now + 1);
  EXPECT_GE(entry->start_seconds + 5, now);
  // The child is past its exec when spawn returns, but the system sets its arguments out a moment
  // later, and until then they read empty.
  auto line = process_command_line(pid);
  for (int i = 0; i < 200 && line.empty(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    line = process_command_line(pid);
  }
  EXPECT_EQ(line, (std::vector<std::string>{"/bin/sh", "-c", "read line", "x y"}));
  EXPECT_GT(uptime_seconds(), 0u);

  EXPECT_TRUE(stop_process(pid));
  EXPECT_EQ(child->wait_or_kill(5), 128 + 15);
  EXPECT_FALSE(process_entry(pid));
  EXPECT_FALSE(stop_process(0));
  EXPECT_TRUE(process_command_line(pid).empty());
}

TEST(HostFacts, KillsAWholeTree) {
  // A shell that starts a sleeping child of its own and waits for it.
  auto shell = ChildProcess::spawn("/bin/sh", {"-c", "sleep 30 & wait"});
  ASSERT_TRUE(shell);
  const auto pid = static_cast<std::uint32_t>(shell->pid());
  std::optional<std::uint32_t> grandchild;
  for (int i = 0; i < 200 && !grandchild; ++i) {
    for (const auto& e : process_table())
      if (e.parent == pid) grandchild = e.pid;
    if (!grandchild) usleep(10'000);
  }
  ASSERT_TRUE(grandchild);
  kill_process_tree(pid);
  EXPECT_EQ(shell->wait_or_kill(5), 128 + 9);
  bool gone = false;
  for (int i = 0; i < 200 && !gone; ++i) {
    auto e = process_entry(*grandchild);
    gone = !e || e->parent != pid;  // reaped by init, or its id reused
    if (!gone) usleep(10'000);
  }
  EXPECT_TRUE(gone);
}

// Three `serve` members on a computer whose process table is slow to read: strace holds every
// listing of /proc for seconds, as a computer at a load of a hundred does. The service's loop (its
// network, Raft ticks and heartbeats, and the control API's work on the service) never waits on
// those readings, so the members agree on one leader and their control API answers at its normal
// pace while the telemetry still goes out.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <iostream>
#include <string>
#include <vector>

#include "tavrin/test_support/eventually.hpp"
#include "tavrin/test_support/serve_cluster.hpp"
#include "tavrin/test_support/slow_members.hpp"
#include "tavrin/test_support/temp_folder.hpp"

namespace tavrin {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono;
using test_support::ServeCluster;
using test_support::ServeMember;

// How long each listing step of /proc is held (a process table takes two or more of them).
constexpr auto kListingDelay = 3s;
// How long members take at most to list each other and elect one leader of the three voters, from
// their start: each start waits for its GPU probe's listing of /proc (two held steps, on the
// blocking pool), and the members are started one after the other. A loop that reads the process
// table is held for most of every second.
constexpr auto kSettleLimit = 50s;
// The longest a member's cluster view may take through its control API (a few tens of
// milliseconds here; a loop held by a reading answers after the reading).
constexpr auto kAnswerLimit = 2s;

TEST(SlowMachineReadings, MembersAgreeAndAnswerWhileTheProcessTableIsSlowToRead) {
  ASSERT_TRUE(fs::exists("/usr/bin/strace")) << "strace is missing: scripts/setup installs it";
  test_support::TempFolder tmp;
  ServeCluster::Settings settings;
  settings.node = TAVRIN_NODE_BIN;
  settings.folder = tmp.path;
  settings.env = test_support::member_env(tmp.path, {"TAVRIN_LOG_FILTER=info"});
  // Made at the normal pace; only `serve` runs with the slow listings.
  ServeCluster made(settings);
  ASSERT_TRUE(made.make("Slow readings"));
  // Every member's `serve` under strace, each listing of /proc held for kListingDelay.
  settings.launcher = test_support::strace_holding("getdents64", kListingDelay, {"/proc"});
  ServeCluster cluster(std::move(settings));
  cluster.members = std::move(made.members);

  const auto started = steady_clock::now();
  auto since_start = [&] {
    return duration_cast<milliseconds>(steady_clock::now() - started).count();
  };
  ASSERT_TRUE(cluster.serve_all(kSettleLimit)) << cluster.tails();
  std::cout << "the first member listed the others after " << since_start() << " ms\n";
  auto pump = [&] {
    for (auto& m : cluster.members) m.serve->pump_now();
  };
  // The learners are heard and made voters: one leader, the others its followers.
  auto settled = [&] { return test_support::one_leader_among(cluster, 3); };
  ASSERT_TRUE(test_support::eventually(
      settled, duration_cast<milliseconds>(started + kSettleLimit - steady_clock::now())))
      << cluster.tails();
  std::cout << "one leader of three voters after " << since_start() << " ms\n";

  // Over several telemetry ticks, each member shows its cluster at the normal pace, its own
  // measurements among what it shows once the first slow reading is done.
  milliseconds slowest{0};
  bool measured = false;
  const auto until = steady_clock::now() + 4 * kListingDelay;
  while (steady_clock::now() < until) {
    for (const auto& m : cluster.members) {
      const auto asked = steady_clock::now();
      const auto shown = cluster.cluster_of(m);
      const auto took = duration_cast<milliseconds>(steady_clock::now() - asked);
      ASSERT_TRUE(shown) << m.name << "\n" << cluster.tails();
      slowest = std::max(slowest, took);
      EXPECT_LT(took, kAnswerLimit)
          << m.name << " showed its cluster after " << took.count() << " ms";
      measured = measured || !shown->telemetry.empty();
    }
  }
  std::cout << "the slowest cluster view took " << slowest.count() << " ms\n";
  EXPECT_TRUE(measured) << "no member published its telemetry";
  pump();
  EXPECT_TRUE(settled()) << "the members no longer agree\n" << cluster.tails();
  cluster.stop_all();
  for (auto& m : cluster.members) EXPECT_TRUE(m.serve->out.ends_with("Stopping.\n")) << m.name;
}

}  // namespace
}  // namespace tavrin

// Three `serve` members whose device state store is slow to reach the disk: strace holds every
// sync of each member's "state.mdb" for seconds, as a busy or worn disk does. The service's loop
// (its network, Raft ticks and heartbeats) never waits on those syncs, so the members hear each
// other, agree on one leader and commit a change within the waits of a healthy cluster.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <regex>
#include <string>
#include <vector>

#include "tavrin/device/state_store.hpp"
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

// How long each sync of a state store is held.
constexpr auto kSyncDelay = 6s;
// How long members with a healthy disk take at most to elect one leader of the three voters, from
// the moment the last of them is up (a few seconds here; a loop that waits on the syncs takes about
// eight of them). Counted from the last start, not the first: on a busy computer each member takes
// seconds to start, one after another, and that is not the members hearing each other.
constexpr auto kSettleLimit = 20s;

// Someone is at the computer: an administrator's change through its service goes ahead.
void confirm_presence(const ServeMember& m) {
  std::ofstream(m.data / "presence")
      << duration_cast<seconds>(system_clock::now().time_since_epoch()).count() << "\n";
}

// The name of the last cluster state a member applied.
std::string applied_name(const std::string& err) {
  static const std::regex re(R"re(cluster state: \d+ changes, name "([^"]*)")re");
  std::string last;
  for (std::sregex_iterator it(err.begin(), err.end(), re), end; it != end; ++it) last = (*it)[1];
  return last;
}

TEST(SlowStateStore, MembersHearEachOtherAndAgreeWhileTheStoresSyncsAreSlow) {
  ASSERT_TRUE(fs::exists("/usr/bin/strace")) << "strace is missing: scripts/setup installs it";
  test_support::TempFolder tmp;
  ServeCluster::Settings settings;
  settings.node = TAVRIN_NODE_BIN;
  settings.folder = tmp.path;
  settings.env = test_support::member_env(tmp.path, {"TAVRIN_LOG_FILTER=info"});
  // Made at the normal pace; only `serve` runs with the slow syncs.
  ServeCluster made(settings);
  ASSERT_TRUE(made.make("Slow disk"));
  // Every member's `serve` under strace, each sync of a state store held for kSyncDelay.
  std::vector<std::string> stores;
  for (const auto& m : made.members) stores.push_back((m.data / device::kStateFileName).string());
  settings.launcher = test_support::strace_holding("fdatasync,fsync", kSyncDelay, stores);
  ServeCluster cluster(std::move(settings));
  cluster.members = std::move(made.members);
  for (const auto& m : cluster.members)
    ASSERT_TRUE(fs::exists(m.data / device::kStateFileName)) << m.name;

  const auto started = steady_clock::now();
  auto since_start = [&] {
    return duration_cast<milliseconds>(steady_clock::now() - started).count();
  };
  for (auto& m : cluster.members) ASSERT_TRUE(cluster.serve(m)) << cluster.tails();
  const auto all_up = steady_clock::now();
  std::cout << "the last member was up after " << since_start() << " ms\n";
  ASSERT_TRUE(cluster.all_listed(kSettleLimit)) << cluster.tails();
  std::cout << "the first member listed the others after " << since_start() << " ms\n";
  auto pump = [&] {
    for (auto& m : cluster.members) m.serve->pump_now();
  };
  // The learners are heard and made voters: one leader, the others its followers.
  auto settled = [&] { return test_support::one_leader_among(cluster, 3); };
  ASSERT_TRUE(test_support::eventually(
      settled, duration_cast<milliseconds>(all_up + kSettleLimit - steady_clock::now())))
      << cluster.tails();
  std::cout << "one leader of three voters after " << since_start() << " ms\n";

  // A change is committed and applied on all three.
  confirm_presence(cluster.members[0]);
  ASSERT_TRUE(cluster.rename(cluster.members[0], "Renamed")) << cluster.tails();
  EXPECT_TRUE(test_support::eventually(
      [&] {
        pump();
        for (auto& m : cluster.members)
          if (applied_name(m.serve->err) != "Renamed") return false;
        return true;
      },
      30s))
      << cluster.tails();
  std::cout << "the change applied on all three after " << since_start() << " ms\n";
  cluster.stop_all();
  std::cout << "stopped after " << since_start() << " ms\n";
  for (auto& m : cluster.members) EXPECT_TRUE(m.serve->out.ends_with("Stopping.\n")) << m.name;
}

}  // namespace
}  // namespace tavrin

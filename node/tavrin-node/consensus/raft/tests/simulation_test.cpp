// Random schedules of faults (crashes, pauses, partitions, loss, full disks) against 3 and 5
// members, with the safety of Raft checked after every event and every acknowledged write required
// on every member once the faults stop.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "sim.hpp"

// The simulation allocates a great deal: keep the sanitizer's bookkeeping of freed memory small.
extern "C" const char* tavrin_sanitizer_options() {
  return "quarantine_size_mb=16:max_malloc_fill_size=0:malloc_context_size=8:handle_sigill=1";
}

namespace tavrin::consensus::raft::sim {
namespace {

struct Schedule {
  const char* name;
  int nodes;
  bool membership_changes;
  bool crash_mid_actions;
  double max_loss;
};

struct Tally {
  std::uint64_t acked = 0, installs = 0, changes = 0, leaders = 0;
};

// Every write of the member fails (its disk is full), or none.
void set_disk_full(Cluster& c, RaftId id, bool full) {
  auto& m = c.member(id);
  m.log.fail_writes = m.log.disk_full = m.machine.fail_writes = m.machine.disk_full = full;
}

// Runs one seed; returns the failure, if any.
std::optional<std::string> run_seed(const Schedule& sc, std::uint64_t seed, Tally& tally) {
  Options o;
  o.nodes = sc.nodes;
  o.seed = seed;
  o.crash_mid_actions = sc.crash_mid_actions;
  Cluster c(o);
  std::set<RaftId> voters;
  for (int i = 1; i <= (sc.membership_changes ? 3 : sc.nodes); ++i) voters.insert(i);
  c.create(voters);

  int writes = 0;
  std::uint64_t fault_until = 3000;
  while (c.now() < fault_until && !c.violation()) {
    c.run_for(c.uniform(5, 40));
    auto ids = c.ids();
    RaftId any = ids[c.uniform(0, ids.size() - 1)];
    if (c.chance(0.6))
      c.write(any, "\"s" + std::to_string(seed) + "-" + std::to_string(writes++) + "\"");
    if (c.chance(0.04)) {  // a fault, or the end of one
      switch (c.uniform(0, 7)) {
        case 0: c.crash(any); break;
        case 1:
          for (RaftId id : ids) {
            set_disk_full(c, id, false);
            c.restart(id);
            c.resume(id);
          }
          break;
        case 2: c.isolate(any); break;
        case 3: {
          std::vector<std::set<RaftId>> parts(2);
          for (RaftId id : ids) parts[c.uniform(0, 1)].insert(id);
          c.partition(parts);
          break;
        }
        case 4: c.heal(); break;
        case 5: c.set_loss(static_cast<double>(c.uniform(0, 100)) * sc.max_loss / 100.0); break;
        case 6: c.pause(any); break;
        case 7: set_disk_full(c, any, true); break;
      }
    }
    if (sc.membership_changes && c.chance(0.03)) {
      if (auto l = c.leader()) {
        const auto& m = c.node(*l).effective_membership().membership;
        RaftId pick = ids[c.uniform(0, ids.size() - 1)];
        if (!m.nodes.contains(pick)) {
          c.change(*l, AddLearner{pick, NodeAddr{"node-" + std::to_string(pick)}});
        } else {
          std::set<RaftId> next;
          for (const auto& [id, a] : m.nodes)
            if (c.chance(0.6)) next.insert(id);
          if (next.empty()) next.insert(*l);
          c.change(*l, ChangeVoters{next, true});
        }
      }
    }
  }
  if (c.violation()) return *c.violation();
  // The faults stop: everyone comes back and must catch up.
  c.heal();
  c.set_loss(0);
  c.stop_torn_crashes();
  for (RaftId id : c.ids()) {
    set_disk_full(c, id, false);
    c.restart(id);
    c.resume(id);
  }
  for (int i = 0; i < 5; ++i) {
    c.write(c.ids()[c.uniform(0, c.ids().size() - 1)],
            "\"s" + std::to_string(seed) + "-final-" + std::to_string(i) + "\"");
    c.run_for(100);
  }
  std::optional<std::string> missing = c.check_converged();
  for (int i = 0; i < 200 && missing && !c.violation(); ++i) {
    c.run_for(100);
    missing = c.check_converged();
  }
  if (c.violation()) return *c.violation();
  if (missing)
    return "no convergence 20 s after the faults stopped: " + *missing +
           (std::getenv("TAVRIN_RAFT_DUMP") ? "\n" + c.dump() : std::string());
  tally.acked += c.acked().size();
  tally.changes += c.membership_changes_done();
  for (RaftId id : c.ids()) tally.installs += c.member(id).machine.installs;
  tally.leaders += c.node(*c.leader()).vote().term();
  return std::nullopt;
}

class Simulation : public ::testing::TestWithParam<Schedule> {};

TEST_P(Simulation, RandomSchedulesKeepRaftSafe) {
  const Schedule& sc = GetParam();
  // By default a CI-sized run: up to 500 seeds, cut short after 10 s (slow sanitizer builds).
  // TAVRIN_RAFT_SEEDS runs exactly that many, from TAVRIN_RAFT_FIRST_SEED (default 1).
  const char* fixed = std::getenv("TAVRIN_RAFT_SEEDS");
  std::uint64_t n = fixed ? std::strtoull(fixed, nullptr, 10) : 500;
  std::uint64_t first = 1;
  if (const char* s = std::getenv("TAVRIN_RAFT_FIRST_SEED")) first = std::strtoull(s, nullptr, 10);
  auto start = std::chrono::steady_clock::now();
  std::uint64_t ran = 0;
  Tally tally;
  for (std::uint64_t seed = first; seed < first + n; ++seed, ++ran) {
    if (!fixed && std::chrono::steady_clock::now() - start > std::chrono::seconds(10)) break;
    auto failure = run_seed(sc, seed, tally);
    ASSERT_FALSE(failure) << sc.name << " seed " << seed << ": " << *failure;
  }
  RecordProperty("seeds", static_cast<int>(ran));
  std::printf(
      "%s: %llu seeds without a violation (%llu writes acknowledged, %llu terms, %llu snapshots "
      "installed, %llu membership changes)\n",
      sc.name, static_cast<unsigned long long>(ran), static_cast<unsigned long long>(tally.acked),
      static_cast<unsigned long long>(tally.leaders),
      static_cast<unsigned long long>(tally.installs),
      static_cast<unsigned long long>(tally.changes));
}

INSTANTIATE_TEST_SUITE_P(Schedules, Simulation,
                         ::testing::Values(Schedule{"three", 3, false, false, 0.3},
                                           Schedule{"five", 5, false, false, 0.3},
                                           Schedule{"three_torn_crashes", 3, false, true, 0.2},
                                           Schedule{"five_membership", 5, true, true, 0.2}),
                         [](const auto& p) { return std::string(p.param.name); });

}  // namespace
}  // namespace tavrin::consensus::raft::sim

// Taking a node out of the Raft group one step at a time: the steps themselves, and removals driven
// to the end through the simulator while calls are lost and members pause, asked again and again
// (a member that keeps asking for its own removal among them).
#include <gtest/gtest.h>

#include <algorithm>

#include "tavrin/consensus/raft/removal.hpp"

#include "sim.hpp"

namespace tavrin::consensus::raft {
namespace {

std::string step_text(const std::optional<MembershipChange>& step) {
  if (!step) return "none";
  if (const auto* rm = std::get_if<RemoveLearner>(&*step))
    return "remove " + std::to_string(rm->id);
  const auto& cv = std::get<ChangeVoters>(*step);
  std::string out = cv.retain ? "voters" : "voters without learners";
  for (RaftId v : cv.voters) out += " " + std::to_string(v);
  return out;
}

Membership raft_group(std::set<RaftId> voters, std::set<RaftId> learners = {}) {
  Membership m{{voters}, {}};
  for (RaftId v : voters) m.nodes[v] = NodeAddr{"node-" + std::to_string(v)};
  for (RaftId l : learners) m.nodes[l] = NodeAddr{"node-" + std::to_string(l)};
  return m;
}

TEST(RaftRemoval, EachStepTakesOneVoterOutAndKeepsAMajorityOfThoseThatStay) {
  struct Case {
    const char* name;
    Membership m;
    RaftId id, leader;
    const char* step;
  };
  const std::vector<Case> cases = {
      {"a voter of five leaves alone", raft_group({1, 2, 3, 4, 5}), 2, 5, "voters 1 3 4 5"},
      {"then its node", raft_group({1, 3, 4, 5}, {2}), 2, 5, "remove 2"},
      {"then four become three, never the leader", raft_group({1, 3, 4, 5}), 2, 5, "voters 1 3 5"},
      {"the highest other than the leader", raft_group({1, 3, 4, 5}), 2, 4, "voters 1 3 4"},
      {"of three, two stay voters", raft_group({1, 2, 3}), 1, 3, "voters 2 3"},
      {"the leader itself", raft_group({1, 2, 3}, {4}), 3, 3, "voters 1 2"},
      {"two that stay stay two", raft_group({2, 3}, {4}), 1, 3, "none"},
      {"of two, one", raft_group({1, 2}), 1, 2, "voters 2"},
      {"four voters, one leaves: three", raft_group({1, 2, 3, 4}), 4, 1, "voters 1 2 3"},
      {"a learner", raft_group({1, 2, 3}, {4}), 4, 1, "remove 4"},
      {"a node the group does not know", raft_group({1, 2, 3}), 9, 1, "none"},
      // The core refuses a membership without voters, with its own text.
      {"the only voter", raft_group({1}, {2}), 1, 1, "voters"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(step_text(next_removal_step(c.m, c.id, c.leader)), c.step) << c.name;
}

struct RemovalRun {
  std::size_t fewest_voters = SIZE_MAX;
  std::size_t most_out_at_once = 0;  // voters of the old configuration missing from the new one
  bool changed_after_done = false;
};

// Every membership in the logs of the members that are up: the fewest voters of any configuration
// and the most voters that one joint change takes out.
void inspect_memberships(sim::Cluster& c, RemovalRun& run) {
  for (RaftId id : c.ids()) {
    if (!c.is_up(id)) continue;
    auto look = [&](const Membership& m) {
      for (const auto& cfg : m.configs) run.fewest_voters = std::min(run.fewest_voters, cfg.size());
      if (m.is_joint()) {
        std::size_t out = 0;
        for (RaftId v : m.configs.front()) out += m.configs.back().contains(v) ? 0 : 1;
        run.most_out_at_once = std::max(run.most_out_at_once, out);
      }
    };
    look(c.node(id).effective_membership().membership);
    for (const Entry& e : c.node(id).log())
      if (const Membership* m = e.membership()) look(*m);
  }
}

bool membership_settled(Node& n) {
  const LoggedMembership& eff = n.effective_membership();
  return !eff.membership.is_joint() && eff.log_id && n.committed() &&
         n.committed()->index >= eff.log_id->index;
}

// A group of `voters` voters and one learner; the removal of `target` (0: the first leader itself)
// is asked at the leader every 150 ms for 8 s, while calls are lost and a member other than the
// target pauses now and then.
std::optional<std::string> remove_under_faults(std::uint64_t seed, int voters, RaftId target,
                                               RemovalRun& run) {
  sim::Options o;
  o.nodes = voters + 1;
  o.seed = seed;
  sim::Cluster c(o);
  std::set<RaftId> first;
  for (int i = 1; i <= voters; ++i) first.insert(i);
  c.create(first);
  if (!c.run_until([&] { return c.leader() && membership_settled(c.node(*c.leader())); }, 5000))
    return "no first leader";
  c.change(*c.leader(), AddLearner{static_cast<RaftId>(voters + 1),
                                   NodeAddr{"node-" + std::to_string(voters + 1)}});
  if (!c.run_until(
          [&] {
            return c.node(*c.leader()).effective_membership().membership.nodes.size() ==
                       static_cast<std::size_t>(voters + 1) &&
                   membership_settled(c.node(*c.leader()));
          },
          5000))
    return "the learner was not added";
  if (target == 0) target = *c.leader();

  std::optional<RaftId> paused;
  std::optional<std::optional<LogId>> done_at;  // the membership entry in force once done
  int writes = 0;
  for (std::uint64_t t = 0; t < 8000 && !c.violation(); t += 150) {
    c.set_loss(t < 5000 ? static_cast<double>(c.uniform(0, 15)) / 100.0 : 0.0);
    if (paused && (c.chance(0.3) || t >= 5000)) {
      c.resume(*paused);
      paused.reset();
    } else if (!paused && t < 5000 && c.chance(0.1)) {
      RaftId p = c.ids()[c.uniform(0, c.ids().size() - 1)];
      if (p != target) c.pause(*(paused = p));
    }
    if (auto l = c.leader()) {
      c.write(*l, "\"w" + std::to_string(writes++) + "\"");
      // The request, as the leader's server carries it out: the next step once the last settled.
      if (membership_settled(c.node(*l)))
        if (auto step = next_removal_step(c.node(*l).effective_membership().membership, target, *l))
          c.change(*l, *step);
    }
    for (int slice = 0; slice < 15; ++slice) {
      c.run_for(10);
      inspect_memberships(c, run);
    }
    // Once every step is taken, asking again changes nothing.
    if (auto l = c.leader();
        l && t >= 5000 && membership_settled(c.node(*l)) &&
        !next_removal_step(c.node(*l).effective_membership().membership, target, *l)) {
      const auto at = c.node(*l).effective_membership().log_id;
      if (!done_at) done_at = at;
      run.changed_after_done = run.changed_after_done || at != *done_at;
    }
  }
  if (c.violation()) return *c.violation();
  auto l = c.leader();
  if (!l) return "no leader at the end";
  const Membership& m = c.node(*l).committed_membership().membership;
  if (m.nodes.contains(target)) return "node " + std::to_string(target) + " is still in the group";
  if (!done_at) return "the removal never ended";
  return std::nullopt;
}

TEST(RaftRemoval, ARemovalAskedOverAndOverKeepsAQuorumAndEnds) {
  struct Case {
    const char* name;
    int voters;
    RaftId target;  // 0: the leader, removing itself
    std::size_t fewest;
  };
  const std::vector<Case> cases = {
      {"a follower of three", 3, 2, 2},
      {"the leader of three, itself", 3, 0, 2},
      {"a follower of five", 5, 3, 3},
      {"the leader of five, itself", 5, 0, 3},
  };
  for (const auto& tc : cases) {
    for (std::uint64_t seed = 1; seed <= 5; ++seed) {
      RemovalRun run;
      auto failure = remove_under_faults(seed, tc.voters, tc.target, run);
      ASSERT_FALSE(failure) << tc.name << " seed " << seed << ": " << *failure;
      EXPECT_GE(run.fewest_voters, tc.fewest) << tc.name << " seed " << seed;
      EXPECT_LE(run.most_out_at_once, 1u) << tc.name << " seed " << seed;
      EXPECT_FALSE(run.changed_after_done) << tc.name << " seed " << seed;
    }
  }
}

}  // namespace
}  // namespace tavrin::consensus::raft

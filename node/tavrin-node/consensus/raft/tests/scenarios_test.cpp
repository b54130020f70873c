// The scenarios of the Raft paper, each on a small cluster whose faults the test places itself.
#include <gtest/gtest.h>

#include "tavrin/consensus/raft/wire.hpp"

#include "sim.hpp"

namespace tavrin::consensus::raft {
namespace {

using sim::Cluster;
using sim::Options;

std::string cmd(int i) { return "\"w" + std::to_string(i) + "\""; }

Options quiet(int nodes, std::uint64_t seed = 7) {
  Options o;
  o.nodes = nodes;
  o.seed = seed;
  return o;
}

RaftId wait_leader(Cluster& c, std::uint64_t limit_ms = 5000) {
  EXPECT_TRUE(c.run_until([&] { return c.leader().has_value(); }, limit_ms));
  return c.leader().value_or(0);
}

bool all_have(Cluster& c, const std::vector<RaftId>& ids, std::size_t writes) {
  for (RaftId id : ids)
    if (!c.is_up(id) || c.member(id).machine.commands.size() < writes) return false;
  return true;
}

// ---- leader election (5.2) ----

TEST(RaftPaper, ElectsOneLeaderWhoseWritesReachEveryMember) {
  Cluster c(quiet(5));
  c.create();
  RaftId l = wait_leader(c);
  for (int i = 0; i < 20; ++i) c.write(l, cmd(i));
  ASSERT_TRUE(c.run_until([&] { return all_have(c, c.ids(), 20); }, 3000));
  EXPECT_EQ(c.acked().size(), 20u);
  for (RaftId id : c.ids()) EXPECT_EQ(c.member(id).machine.commands, c.member(l).machine.commands);
  EXPECT_FALSE(c.violation());
}

TEST(RaftPaper, SplitVotesResolveThroughRandomTimeouts) {
  // Many seeds: whatever the first elections give, one leader emerges and stays.
  for (std::uint64_t seed = 1; seed <= 30; ++seed) {
    Cluster c(quiet(5, seed));
    c.create();
    RaftId l = wait_leader(c);
    std::uint64_t term = c.node(l).vote().term();
    c.run_for(2000);
    EXPECT_EQ(c.leader(), l) << "seed " << seed;
    EXPECT_EQ(c.node(l).vote().term(), term) << "seed " << seed;
    EXPECT_FALSE(c.violation()) << *c.violation();
  }
}

// ---- a leader that fails, or is cut off (5.3, 5.4) ----

TEST(RaftPaper, CommittedWritesSurviveTheLossOfTheLeader) {
  Cluster c(quiet(3));
  c.create();
  RaftId l = wait_leader(c);
  for (int i = 0; i < 10; ++i) c.write(l, cmd(i));
  ASSERT_TRUE(c.run_until([&] { return c.acked().size() == 10; }, 3000));
  std::uint64_t term = c.node(l).vote().term();
  c.crash(l);
  RaftId l2 = wait_leader(c);
  ASSERT_NE(l2, l);
  EXPECT_GT(c.node(l2).vote().term(), term);
  for (int i = 10; i < 15; ++i) c.write(l2, cmd(i));
  c.restart(l);
  // The old leader recovers from its storage and catches up with what was written without it.
  ASSERT_TRUE(c.run_until([&] { return all_have(c, c.ids(), 15); }, 5000));
  EXPECT_EQ(c.member(l).machine.commands, c.member(l2).machine.commands);
  EXPECT_FALSE(c.violation());
}

TEST(RaftPaper, CutOffLeaderStepsDownAndLosesOnlyUncommittedEntries) {
  Cluster c(quiet(5));
  c.create();
  RaftId l = wait_leader(c);
  for (int i = 0; i < 5; ++i) c.write(l, cmd(i));
  ASSERT_TRUE(c.run_until([&] { return c.acked().size() == 5; }, 3000));
  c.isolate(l);
  for (int i = 100; i < 105; ++i) c.write(l, cmd(i));  // appended, never committed
  c.run_for(1000);
  RaftId l2 = 0;
  for (RaftId id : c.ids())
    if (id != l && c.node(id).role() == Role::Leader) l2 = id;
  ASSERT_NE(l2, 0u);
  for (int i = 5; i < 10; ++i) c.write(l2, cmd(i));
  c.run_for(500);
  c.heal();
  ASSERT_TRUE(c.run_until([&] { return all_have(c, c.ids(), 10); }, 5000));
  EXPECT_EQ(c.node(l).role(), Role::Follower);
  // The entries written on the cut-off leader were replaced by the new leader's.
  EXPECT_EQ(c.member(l).machine.commands, c.member(l2).machine.commands);
  for (const auto& command : c.member(l).machine.commands) EXPECT_NE(command, cmd(100));
  EXPECT_EQ(c.acked().size(), 10u);
  EXPECT_FALSE(c.violation());
}

// ---- the election restriction (5.4.1) ----

Entry entry(std::uint64_t term, std::uint64_t index, RaftId by = 1) {
  if (index == 0) {
    Membership m{{{1, 2, 3}}, {{1, {"a"}}, {2, {"b"}}, {3, {"c"}}}};
    return Entry{LogId{LeaderId{0, 1}, 0}, m};
  }
  return Entry{LogId{LeaderId{term, by}, index}, Normal{cmd(static_cast<int>(index))}};
}

// A member whose log holds entries of the given terms (index 0 is the first membership).
InitialState with_log(const std::vector<std::uint64_t>& terms, std::uint64_t vote_term) {
  InitialState st;
  for (std::size_t i = 0; i < terms.size(); ++i) st.entries.push_back(entry(terms[i], i));
  st.vote = Vote{LeaderId{vote_term, 0}, false};
  return st;
}

TEST(RaftPaper, VotesGoOnlyToCandidatesWithLogsAtLeastAsUpToDate) {
  struct Case {
    const char* name;
    std::uint64_t cand_term;
    std::optional<LogId> cand_last;
    bool granted;
  };
  // The voter is in term 3 and its log ends at index 4 of term 2.
  const std::vector<Case> cases = {
      {"same last entry", 4, LogId{{2, 1}, 4}, true},
      {"longer log", 4, LogId{{2, 1}, 6}, true},
      {"later term, shorter log", 4, LogId{{3, 2}, 2}, true},
      {"shorter log", 4, LogId{{2, 1}, 3}, false},
      {"earlier term, longer log", 4, LogId{{1, 1}, 9}, false},
      {"empty log", 4, std::nullopt, false},
      {"stale term", 2, LogId{{2, 1}, 9}, false},
  };
  for (const auto& tc : cases) {
    Node n(3, Config{}, with_log({0, 1, 2, 2, 2}, 3), 0);
    auto r = n.handle_vote(VoteRequest{Vote{LeaderId{tc.cand_term, 2}, false}, tc.cand_last});
    ASSERT_TRUE(r) << tc.name;
    EXPECT_EQ(r->vote_granted, tc.granted) << tc.name;
    EXPECT_EQ(r->last_log_id, (LogId{{2, 1}, 4})) << tc.name;
  }
}

TEST(RaftPaper, OneVotePerTerm) {
  Node n(3, Config{}, with_log({0, 1}, 1), 0);
  auto a = n.handle_vote(VoteRequest{Vote{LeaderId{2, 1}, false}, LogId{{1, 1}, 1}});
  auto again = n.handle_vote(VoteRequest{Vote{LeaderId{2, 1}, false}, LogId{{1, 1}, 1}});
  auto b = n.handle_vote(VoteRequest{Vote{LeaderId{2, 2}, false}, LogId{{1, 1}, 1}});
  ASSERT_TRUE(a && again && b);
  EXPECT_TRUE(a->vote_granted);
  EXPECT_TRUE(again->vote_granted);  // a repeated request from the same candidate
  EXPECT_FALSE(b->vote_granted);
  // The vote is saved before the answer may go out.
  auto actions = n.take_actions();
  ASSERT_FALSE(actions.empty());
  ASSERT_TRUE(std::holds_alternative<action::SaveVote>(actions.front()));
  EXPECT_EQ(std::get<action::SaveVote>(actions.front()).vote, (Vote{LeaderId{2, 1}, false}));
}

// ---- members that lose touch and come back: pre-vote and leader stickiness (thesis 9.6) ----

// A member that is paused or cut off for many election timeouts, then comes back, finds the leader
// it left: no term was taken up while it was away, so nothing deposes the leader.
TEST(RaftPreVote, AMemberThatComesBackLeavesTheLeaderAndTheTermAlone) {
  struct Case {
    const char* name;
    int nodes;
    int away;    // how many followers the fault takes
    bool pause;  // paused, else cut off from the others
  };
  const std::vector<Case> cases = {
      {"paused follower of three", 3, 1, true},
      {"paused follower of five", 5, 1, true},
      {"cut-off follower of three", 3, 1, false},
      {"two of five cut off together", 5, 2, false},
  };
  for (const auto& tc : cases)
    for (std::uint64_t seed = 1; seed <= 12; ++seed) {
      const std::string what = std::string(tc.name) + ", seed " + std::to_string(seed);
      Cluster c(quiet(tc.nodes, seed));
      c.create();
      RaftId l = wait_leader(c);
      c.run_for(300);
      const std::uint64_t term = c.node(l).vote().term();
      std::set<RaftId> away, rest;
      for (RaftId id : c.ids())
        (id != l && static_cast<int>(away.size()) < tc.away ? away : rest).insert(id);
      if (tc.pause)
        for (RaftId id : away) c.pause(id);
      else
        c.partition({away, rest});
      for (int i = 0; i < 5; ++i) c.write(l, cmd(i));
      c.run_for(10 * 300);  // ten of the longest election timeouts
      for (RaftId id : away) EXPECT_EQ(c.node(id).vote().term(), term) << what;
      for (RaftId id : away) c.resume(id);
      c.heal();
      for (int i = 5; i < 10; ++i) c.write(l, cmd(i));
      c.run_for(10 * 300);
      EXPECT_EQ(c.leader(), l) << what;
      EXPECT_EQ(c.node(l).vote().term(), term) << what;
      EXPECT_TRUE(all_have(c, c.ids(), 10)) << what;
      ASSERT_FALSE(c.violation()) << what << ": " << *c.violation();
    }
}

TEST(RaftPreVote, ALeaderThatGoesIsReplacedAndStepsDownWhenItComesBack) {
  for (std::uint64_t seed = 1; seed <= 25; ++seed) {
    Cluster c(quiet(3, seed));
    c.create();
    RaftId l = wait_leader(c);
    c.run_for(300);
    const std::uint64_t term = c.node(l).vote().term();
    c.pause(l);
    ASSERT_TRUE(c.run_until([&] { return c.leader() && *c.leader() != l; }, 5000))
        << "seed " << seed;
    RaftId l2 = *c.leader();
    EXPECT_GT(c.node(l2).vote().term(), term) << "seed " << seed;
    for (int i = 0; i < 5; ++i) c.write(l2, cmd(i));
    c.resume(l);
    ASSERT_TRUE(c.run_until([&] { return all_have(c, c.ids(), 5); }, 3000)) << "seed " << seed;
    EXPECT_EQ(c.node(l).role(), Role::Follower) << "seed " << seed;
    EXPECT_EQ(c.leader(), l2) << "seed " << seed;
    ASSERT_FALSE(c.violation()) << *c.violation();
  }
}

// How long since a member was heard from: the leader hears every member at each heartbeat (every
// 30 ms here), a paused one falls quiet and is heard again once it resumes; the member that takes
// over from a paused leader has not heard from it since its last call.
TEST(RaftStatus, AMemberThatStopsFallsQuietToTheLeaderAndToTheNextLeader) {
  for (std::uint64_t seed = 1; seed <= 10; ++seed) {
    Cluster c(quiet(3, seed));
    c.create();
    const RaftId l = wait_leader(c);
    c.run_for(300);
    std::vector<RaftId> others;
    for (RaftId id : c.ids())
      if (id != l) others.push_back(id);
    const auto quiet_ms = [&](RaftId at, RaftId of) {
      const auto q = c.node(at).status().quiet_ms;
      return q.contains(of) ? q.at(of) : ~std::uint64_t{0};
    };
    EXPECT_FALSE(c.node(l).status().quiet_ms.contains(l)) << "seed " << seed;
    for (RaftId f : others) EXPECT_LE(quiet_ms(l, f), 100u) << "seed " << seed;
    c.pause(others[0]);
    c.run_for(1000);
    EXPECT_GE(quiet_ms(l, others[0]), 950u) << "seed " << seed;
    EXPECT_LE(quiet_ms(l, others[1]), 100u) << "seed " << seed;
    c.resume(others[0]);
    c.run_for(300);
    EXPECT_LE(quiet_ms(l, others[0]), 100u) << "seed " << seed;
    // A follower hears the leader alone.
    EXPECT_LE(quiet_ms(others[1], l), 100u) << "seed " << seed;
    c.pause(l);
    ASSERT_TRUE(c.run_until([&] { return c.leader() && *c.leader() != l; }, 5000))
        << "seed " << seed;
    const RaftId next = *c.leader();
    EXPECT_GE(quiet_ms(next, l), c.node(next).config().election_timeout_min_ms) << "seed " << seed;
    ASSERT_FALSE(c.violation()) << *c.violation();
  }
}

TEST(RaftPreVote, VotesAndPreVotesWaitForTheLeaderToFallSilent) {
  // The voter is in term 3 and its log ends at index 4 of term 2; it hears the leader of term 3 at
  // time 10 s unless the case says otherwise.
  struct Case {
    const char* name;
    bool pre_vote;
    bool heard_leader;
    std::uint64_t now_ms;
    std::uint64_t cand_term;
    std::optional<LogId> cand_last;
    bool granted;
  };
  const LogId last{{2, 1}, 4};
  const std::vector<Case> cases = {
      {"pre-vote, no leader", true, false, 10'000, 4, last, true},
      {"pre-vote, leader just heard", true, true, 10'100, 4, last, false},
      {"pre-vote, leader silent a whole timeout", true, true, 11'500, 4, last, true},
      {"pre-vote, shorter log", true, false, 10'000, 4, LogId{{2, 1}, 3}, false},
      {"pre-vote, stale term", true, false, 10'000, 2, last, false},
      {"pre-vote, far later term", true, true, 10'100, 40, last, false},
      {"vote, leader just heard", false, true, 10'100, 4, last, false},
      {"vote, leader silent a whole timeout", false, true, 11'500, 4, last, true},
  };
  for (const auto& tc : cases) {
    Node n(3, Config{}, with_log({0, 1, 2, 2, 2}, 3), 0);
    n.tick(10'000);
    if (tc.heard_leader)
      ASSERT_TRUE(n.handle_append_entries(
          AppendEntriesRequest{Vote{{3, 1}, true}, last, {}, std::nullopt}));
    n.tick(tc.now_ms);
    n.take_actions();
    const Vote before = n.vote();
    auto r = n.handle_vote(
        VoteRequest{Vote{LeaderId{tc.cand_term, 2}, false}, tc.cand_last, tc.pre_vote});
    ASSERT_TRUE(r) << tc.name;
    EXPECT_EQ(r->vote_granted, tc.granted) << tc.name;
    if (tc.pre_vote) {
      // A pre-vote changes nothing, granted or not.
      EXPECT_EQ(n.vote(), before) << tc.name;
      EXPECT_EQ(r->vote, before) << tc.name;
      EXPECT_FALSE(n.has_actions()) << tc.name;
    } else if (!tc.granted) {
      EXPECT_EQ(n.vote(), before) << tc.name;
    }
  }
}

// ---- wiring two cores by hand ----

// Carries the leader's append calls to `follower` and the answers back until nothing moves.
void pump(Node& leader, Node& follower) {
  for (int round = 0; round < 100; ++round) {
    bool moved = false;
    for (auto& a : leader.take_actions()) {
      if (auto* ap = std::get_if<action::AppendLog>(&a); ap && !ap->entries.empty())
        leader.log_persisted(ap->entries.back().log_id);
      auto* send = std::get_if<action::SendAppend>(&a);
      if (!send || send->to != follower.id()) continue;
      auto answer = follower.handle_append_entries(send->request);
      follower.take_actions();
      leader.on_append_answer(
          follower.id(), send->request,
          answer ? RpcResult<AppendEntriesResponse>(*answer) : std::unexpected(RpcError{}));
      moved = true;
    }
    if (!moved) return;
  }
}

// Makes `n` leader of the next term with the pre-vote and the vote of member `voter`.
void elect(Node& n, RaftId voter) {
  const Vote before = n.vote();
  n.tick(1'000'000);
  // First only a pre-vote, for the next term: the member's own term stays until it could win.
  ASSERT_EQ(n.role(), Role::Follower);
  ASSERT_EQ(n.vote(), before);
  std::optional<VoteRequest> asked;
  for (auto& a : n.take_actions())
    if (auto* v = std::get_if<action::SendVote>(&a); v && v->to == voter) asked = v->request;
  ASSERT_TRUE(asked && asked->pre_vote);
  ASSERT_EQ(asked->vote.term(), before.term() + 1);
  n.on_vote_answer(voter, *asked, VoteResponse{before, true, std::nullopt});
  ASSERT_EQ(n.role(), Role::Candidate);
  ASSERT_EQ(n.vote().term(), before.term() + 1);
  VoteRequest req{n.vote(), n.last_log_id()};
  n.on_vote_answer(voter, req, VoteResponse{Vote{n.vote().leader_id, false}, true, std::nullopt});
  ASSERT_EQ(n.role(), Role::Leader);
}

std::vector<LogId> ids_of(const Node& n) {
  std::vector<LogId> out;
  for (const auto& e : n.log()) out.push_back(e.log_id);
  return out;
}

TEST(RaftPaper, FollowersOfEveryShapeEndWithTheLeadersLog) {
  // The leader's log and the follower logs (a) to (f) of the paper's figure 7, by term per index.
  const std::vector<std::uint64_t> leader_terms = {0, 1, 1, 1, 4, 4, 5, 5, 6, 6, 6};
  const std::vector<std::pair<const char*, std::vector<std::uint64_t>>> followers = {
      {"a: missing one", {0, 1, 1, 1, 4, 4, 5, 5, 6, 6}},
      {"b: missing many", {0, 1, 1, 1, 4}},
      {"c: one extra", {0, 1, 1, 1, 4, 4, 5, 5, 6, 6, 6, 6}},
      {"d: extra of a later term", {0, 1, 1, 1, 4, 4, 5, 5, 6, 6, 6, 7, 7}},
      {"e: stale term 4 tail", {0, 1, 1, 1, 4, 4, 4, 4}},
      {"f: terms 2 and 3 only", {0, 1, 1, 1, 2, 2, 2, 3, 3, 3, 3, 3}},
  };
  for (const auto& [name, terms] : followers) {
    Config cfg;
    cfg.max_payload_bytes = 1000;  // a few entries per call
    Node leader(1, cfg, with_log(leader_terms, 7), 0);
    Node follower(2, cfg, with_log(terms, 7), 0);
    elect(leader, 3);
    pump(leader, follower);
    EXPECT_EQ(ids_of(follower), ids_of(leader)) << name;
    // Everything up to the leader's blank entry of term 8 is committed on both.
    EXPECT_EQ(leader.committed(), leader.last_log_id()) << name;
  }
}

TEST(RaftPaper, EntriesOfEarlierTermsCommitOnlyThroughOneOfTheCurrentTerm) {
  // Figure 8: the leader of term 4 holds an entry of term 2 that a majority now stores; counting
  // those copies must not commit it, or a later leader could still replace it.
  Node leader(1, Config{}, with_log({0, 1, 2}, 3), 0);
  elect(leader, 3);  // term 4; its blank entry sits at index 3
  leader.take_actions();
  leader.log_persisted(*leader.last_log_id());
  AppendEntriesRequest up_to_2{leader.vote(), LogId{{1, 1}, 1}, {entry(2, 2)}, std::nullopt};
  leader.on_append_answer(2, up_to_2, AppendEntriesResponse::success());
  EXPECT_LT(leader.committed(), std::optional<LogId>(LogId{{2, 1}, 2}));
  AppendEntriesRequest up_to_3{
      leader.vote(), LogId{{2, 1}, 2}, {*leader.entry_at(3)}, std::nullopt};
  leader.on_append_answer(2, up_to_3, AppendEntriesResponse::success());
  EXPECT_EQ(leader.committed(), leader.entry_at(3)->log_id);
}

TEST(RaftPaper, StaleLeadersAreRefusedAndLearnTheNewTerm) {
  Node follower(2, Config{}, with_log({0, 1}, 5), 0);
  auto r = follower.handle_append_entries(
      AppendEntriesRequest{Vote{LeaderId{4, 1}, true}, LogId{{1, 1}, 1}, {}, std::nullopt});
  ASSERT_TRUE(r);
  EXPECT_EQ(r->kind, AppendEntriesResponse::Kind::HigherVote);
  EXPECT_EQ(r->vote.term(), 5u);

  Node leader(1, Config{}, with_log({0, 1}, 3), 0);
  elect(leader, 3);
  AppendEntriesRequest hb{leader.vote(), LogId{{1, 1}, 1}, {}, std::nullopt};
  leader.on_append_answer(2, hb, AppendEntriesResponse::higher(Vote{LeaderId{9, 3}, true}));
  EXPECT_NE(leader.role(), Role::Leader);
  EXPECT_EQ(leader.vote().term(), 9u);
}

// ---- log compaction (7) ----

TEST(RaftPaper, LaggingFollowerCatchesUpFromASnapshotSentInChunks) {
  Options o = quiet(3);
  o.config.snapshot_every = 20;
  o.config.keep_after_snapshot = 2;
  o.config.max_payload_bytes = 700;
  Cluster c(o);
  c.create();
  RaftId l = wait_leader(c);
  RaftId behind = l == 3 ? 2 : 3;
  c.crash(behind);
  for (int i = 0; i < 120; ++i) c.write(l, cmd(i));
  ASSERT_TRUE(c.run_until([&] { return c.acked().size() == 120; }, 10000));
  ASSERT_TRUE(c.node(l).purged().has_value());
  ASSERT_GT(c.member(l).machine.snapshot->data.size(), 700u);  // more than one chunk
  c.restart(behind);
  ASSERT_TRUE(c.run_until([&] { return all_have(c, c.ids(), 120); }, 10000));
  EXPECT_GE(c.member(behind).machine.installs, 1u);
  EXPECT_EQ(c.member(behind).machine.commands, c.member(l).machine.commands);
  EXPECT_FALSE(c.violation());
}

TEST(RaftPaper, SnapshotChunkOutOfOrderIsRefused) {
  Node f(2, Config{}, with_log({0, 1}, 1), 0);
  SnapshotMeta meta;
  meta.last_log_id = LogId{{3, 1}, 50};
  meta.snapshot_id = "50-1";
  Vote v{LeaderId{3, 1}, true};
  ASSERT_TRUE(f.handle_install_snapshot({v, meta, 0, Bytes(10, 1), false}));
  auto skip = f.handle_install_snapshot({v, meta, 20, Bytes(10, 1), false});
  ASSERT_FALSE(skip);
  const auto& m = std::get<SnapshotMismatch>(skip.error().error);
  EXPECT_EQ(m.expect, (SnapshotSegmentId{"50-1", 10}));
  EXPECT_EQ(m.got, (SnapshotSegmentId{"50-1", 20}));
  // A chunk sent twice is taken once; the last one installs the whole.
  ASSERT_TRUE(f.handle_install_snapshot({v, meta, 0, Bytes(10, 1), false}));
  ASSERT_TRUE(f.handle_install_snapshot({v, meta, 10, Bytes(5, 2), false}));
  ASSERT_TRUE(f.handle_install_snapshot({v, meta, 10, Bytes(5, 2), false}));
  ASSERT_TRUE(f.handle_install_snapshot({v, meta, 15, Bytes(1, 3), true}));
  std::shared_ptr<const Snapshot> installed;
  for (auto& a : f.take_actions())
    if (auto* i = std::get_if<action::InstallSnapshot>(&a)) installed = i->snapshot;
  ASSERT_TRUE(installed);
  EXPECT_EQ(installed->data.size(), 16u);
  EXPECT_EQ(f.committed(), meta.last_log_id);
  EXPECT_EQ(f.last_log_id(), meta.last_log_id);
}

// ---- membership changes (6) ----

TEST(RaftPaper, JointConsensusMovesTheClusterToANewSetOfVoters) {
  Cluster c(quiet(5));
  c.create({1, 2, 3});
  RaftId l = wait_leader(c);
  c.run_for(300);  // a new leader takes changes once its first entry is committed
  c.change(l, AddLearner{4, NodeAddr{"node-4"}});
  ASSERT_TRUE(c.run_until([&] { return c.membership_changes_done() == 1; }, 3000));
  c.change(l, AddLearner{5, NodeAddr{"node-5"}});
  ASSERT_TRUE(c.run_until([&] { return c.membership_changes_done() == 2; }, 3000));
  for (int i = 0; i < 5; ++i) c.write(l, cmd(i));
  // The old leader may be among the voters that leave.
  std::set<RaftId> next = {3, 4, 5};
  c.change(l, ChangeVoters{next, true});
  ASSERT_TRUE(c.run_until([&] { return c.membership_changes_done() == 3; }, 5000));
  ASSERT_TRUE(c.run_until(
      [&] {
        auto x = c.leader();
        return x && !c.node(*x).committed_membership().membership.is_joint();
      },
      5000));
  RaftId l2 = *c.leader();
  EXPECT_TRUE(next.contains(l2));
  const Membership& m = c.node(l2).committed_membership().membership;
  ASSERT_EQ(m.configs.size(), 1u);
  EXPECT_EQ(m.configs[0], next);
  EXPECT_EQ(m.nodes.size(), 5u);  // 1 and 2 stay as learners
  for (int i = 5; i < 10; ++i) c.write(l2, cmd(i));
  ASSERT_TRUE(c.run_until([&] { return all_have(c, c.ids(), 10); }, 5000));
  EXPECT_FALSE(c.violation());
}

TEST(RaftPaper, RemovedMemberCannotDisruptTheCluster) {
  Cluster c(quiet(4));
  c.create({1, 2, 3, 4});
  RaftId l = wait_leader(c);
  RaftId gone = l == 4 ? 3 : 4;
  c.run_for(300);
  // It misses its own removal, so it still believes it votes.
  c.isolate(gone);
  std::set<RaftId> rest;
  for (RaftId id : c.ids())
    if (id != gone) rest.insert(id);
  c.change(l, ChangeVoters{rest, false});
  ASSERT_TRUE(c.run_until([&] { return c.membership_changes_done() == 1; }, 5000));
  ASSERT_FALSE(c.node(l).committed_membership().membership.nodes.contains(gone));
  std::uint64_t term = c.node(l).vote().term();
  c.run_for(2000);  // it times out again and again, but no pre-vote reaches a majority
  EXPECT_LE(c.node(gone).vote().term(), term);
  c.heal();
  c.run_for(3000);
  EXPECT_EQ(c.leader(), l);
  EXPECT_EQ(c.node(l).vote().term(), term);
  EXPECT_FALSE(c.violation());
}

TEST(RaftPaper, MembershipChangesAreRefusedWhenUnsafe) {
  Cluster c(quiet(3));
  c.create({1, 2, 3});
  RaftId l = wait_leader(c);
  c.run_for(200);
  Node& n = c.node(l);
  struct Case {
    const char* name;
    MembershipChange change;
    WriteError::Kind kind;
    const char* text;
  };
  const std::vector<Case> cases = {
      {"id 0", AddLearner{0, NodeAddr{"x"}}, WriteError::Kind::BadMembership,
       "raft id 0 cannot be a member"},
      {"colliding id", AddLearner{2, NodeAddr{"someone-else"}}, WriteError::Kind::BadMembership,
       "raft id 2 is already taken by another member"},
      {"voter not a node", ChangeVoters{{1, 2, 7}, true}, WriteError::Kind::BadMembership,
       "node 7 is not a learner: add it first"},
      {"no voters", ChangeVoters{{}, true}, WriteError::Kind::BadMembership,
       "a membership needs at least one voter"},
      {"removing a voter as learner", RemoveLearner{2}, WriteError::Kind::BadMembership,
       "node 2 is a voter: change the voters first"},
  };
  for (const auto& tc : cases) {
    auto r = n.change_membership(99, tc.change);
    ASSERT_FALSE(r) << tc.name;
    EXPECT_EQ(r.error().kind, tc.kind) << tc.name;
    EXPECT_EQ(r.error().message(), tc.text) << tc.name;
  }
  // One change at a time.
  ASSERT_TRUE(n.change_membership(100, AddLearner{9, NodeAddr{"n9"}}));
  auto second = n.change_membership(101, AddLearner{8, NodeAddr{"n8"}});
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().kind, WriteError::Kind::InProgress);
}

// ---- clients ----

TEST(RaftPaper, FollowersSendWritesToTheLeader) {
  Cluster c(quiet(3));
  c.create();
  RaftId l = wait_leader(c);
  c.run_for(200);
  RaftId f = l == 1 ? 2 : 1;
  auto r = c.node(f).client_write(1, cmd(1));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, WriteError::Kind::ForwardToLeader);
  EXPECT_EQ(r.error().leader_id, l);
  ASSERT_TRUE(r.error().leader_node);
  EXPECT_EQ(r.error().leader_node->addr, "node-" + std::to_string(l));
  c.write(f, cmd(2));  // the simulated client follows the answer
  ASSERT_TRUE(c.run_until([&] { return c.acked().size() == 1; }, 2000));
}

TEST(RaftPaper, CommandTooLargeForOneCallIsRefused) {
  Options o = quiet(3);
  o.config.max_payload_bytes = 2048;
  Cluster c(o);
  c.create();
  RaftId l = wait_leader(c);
  auto r = c.node(l).client_write(1, "\"" + std::string(4000, 'x') + "\"");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, WriteError::Kind::TooLarge);
  EXPECT_TRUE(c.node(l).client_write(2, "\"" + std::string(1000, 'x') + "\""));
}

// ---- storage that fails ----

// A member whose disk fills halts: it answers every call with the failure and fails its writes,
// while the others carry on. Once there is room again it starts again from its storage by itself
// and catches up, and nothing that was committed is lost.
TEST(RaftStorage, AMemberWhoseDiskFillsHaltsAndComesBackWhenThereIsRoom) {
  for (const bool leader : {true, false}) {
    SCOPED_TRACE(leader ? "the leader's disk fills" : "a follower's disk fills");
    Cluster c(quiet(3));
    c.create();
    RaftId l = wait_leader(c);
    c.run_for(200);
    for (int i = 0; i < 5; ++i) c.write(l, cmd(i));
    ASSERT_TRUE(c.run_until([&] { return all_have(c, c.ids(), 5); }, 3000));
    const RaftId full = leader ? l : (l == 1 ? 2 : 1);
    auto& m = c.member(full);
    m.log.fail_writes = m.log.disk_full = m.machine.fail_writes = m.machine.disk_full = true;
    std::optional<WriteError> failed;
    c.member(l).runner->client_write(cmd(5), [&](std::expected<LogId, WriteError> r) {
      if (!r) failed = r.error();
    });
    ASSERT_TRUE(c.run_until([&] { return c.node(full).role() == Role::Halted; }, 3000));
    if (leader) {
      ASSERT_TRUE(failed);
      EXPECT_EQ(failed->kind, WriteError::Kind::Fatal);
      EXPECT_TRUE(failed->message().starts_with("the disk is full: ")) << failed->message();
    }
    ASSERT_TRUE(c.node(full).status().halt);
    EXPECT_TRUE(c.node(full).status().halt->message().starts_with("the disk is full: "));
    auto vote = c.node(full).handle_vote(VoteRequest{Vote{LeaderId{99, 3}, false}, std::nullopt});
    ASSERT_FALSE(vote);
    EXPECT_EQ(vote.error().fatal.kind, Fatal::Kind::StorageError);
    // The others go on without it; it stays halted while its disk is full.
    ASSERT_TRUE(c.run_until([&] { return c.leader() && *c.leader() != full; }, 5000));
    for (int i = 6; i < 10; ++i) c.write(*c.leader(), cmd(i));
    c.run_for(5000);
    EXPECT_EQ(c.node(full).role(), Role::Halted);
    m.log.fail_writes = m.machine.fail_writes = false;
    // The tries come at most 30 s apart.
    ASSERT_TRUE(c.run_until([&] { return c.node(full).role() != Role::Halted; }, 31000));
    EXPECT_FALSE(c.node(full).status().halt);
    std::optional<std::string> missing = c.check_converged();
    for (int i = 0; i < 50 && missing; ++i) {
      c.run_for(100);
      missing = c.check_converged();
    }
    EXPECT_FALSE(missing) << *missing;
    EXPECT_GE(c.acked().size(), 9u);
    ASSERT_FALSE(c.violation()) << *c.violation();
  }
}

}  // namespace
}  // namespace tavrin::consensus::raft

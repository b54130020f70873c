// The runner with its storage on another thread: nothing that depends on a piece of storage work
// goes out before that work is done, and the pieces are joined; storage work that fails halts the
// core and is tried again with a back-off until the core can start again.
#include <gtest/gtest.h>

#include <deque>
#include <map>
#include <optional>

#include "tavrin/consensus/raft/memory.hpp"
#include "tavrin/consensus/raft/runner.hpp"

namespace tavrin::consensus::raft {
namespace {

struct NoNetwork : Network {
  void send_append_entries(RaftId, const NodeAddr&, AppendEntriesRequest,
                           std::function<void(RpcResult<AppendEntriesResponse>)>) override {}
  void send_vote(RaftId, const NodeAddr&, VoteRequest,
                 std::function<void(RpcResult<VoteResponse>)>) override {}
  void send_install_snapshot(RaftId, const NodeAddr&, InstallSnapshotRequest,
                             std::function<void(RpcResult<InstallSnapshotResponse>)>) override {}
};

// Storage work held back until the test lets it run, one piece at a time.
struct HeldStorage {
  std::deque<std::pair<std::function<void()>, std::function<void()>>> pieces;
  int handed = 0;
  Runner::Offload offload() {
    return [this](std::function<void()> work, std::function<void()> done) {
      ++handed;
      pieces.emplace_back(std::move(work), std::move(done));
    };
  }
  bool step() {
    if (pieces.empty()) return false;
    auto [work, done] = std::move(pieces.front());
    pieces.pop_front();
    work();
    done();
    return true;
  }
};

TEST(RunnerOffload, AWriteIsAnsweredOnlyOnceStoredAndAppliedAndPiecesAreJoined) {
  MemLogStore log;
  MemStateMachine machine;
  NoNetwork net;
  Config config;
  config.election_timeout_min_ms = 10;
  config.election_timeout_max_ms = 20;
  config.random_seed = 1;
  auto state = recover(log, machine);
  ASSERT_TRUE(state);
  Node node(1, config, std::move(*state), 0);
  Runner runner(node, log, machine, net);
  HeldStorage held;
  runner.set_offload(held.offload());
  Membership m;
  m.configs = {{1}};
  m.nodes[1] = NodeAddr{"one"};
  ASSERT_TRUE(node.initialize(m));
  runner.run();
  std::uint64_t now = 0;
  for (int i = 0; i < 200 && node.role() != Role::Leader; ++i) {
    runner.tick(now += 10);
    while (held.step()) {}
  }
  ASSERT_EQ(node.role(), Role::Leader);
  while (held.step()) {}

  int answered = 0;
  for (int i = 0; i < 5; ++i)
    runner.client_write("\"w" + std::to_string(i) + "\"", [&](std::expected<LogId, WriteError> r) {
      EXPECT_TRUE(r);
      ++answered;
    });
  bool flushed = false;
  runner.after_flush([&] { flushed = true; });
  // Nothing is stored yet: nothing is answered, the flush has not come.
  EXPECT_EQ(answered, 0);
  EXPECT_FALSE(flushed);
  EXPECT_TRUE(log.entries.size() < 7u);
  const int before = held.handed;
  while (held.step()) {}
  EXPECT_EQ(answered, 5);
  EXPECT_TRUE(flushed);
  EXPECT_EQ(machine.commands.size(), 5u);
  // The five appends waiting together went in one piece, their mark and applies in few more.
  EXPECT_LE(held.handed - before, 3);
}

// The appends a leader sends, counted.
struct CountedSends : NoNetwork {
  int appends = 0;
  void send_append_entries(RaftId, const NodeAddr&, AppendEntriesRequest,
                           std::function<void(RpcResult<AppendEntriesResponse>)>) override {
    ++appends;
  }
};

// A core that votes alone in its cluster, leading, with its storage held back by the test; the
// members of `learners` follow it, over `Net`.
template <class Net>
struct AloneWith {
  MemLogStore log;
  MemStateMachine machine;
  Net net;
  HeldStorage held;
  std::optional<Node> node;
  std::optional<Runner> runner;
  std::uint64_t now = 0;

  explicit AloneWith(Config config = {}, const std::map<RaftId, NodeAddr>& learners = {}) {
    config.election_timeout_min_ms = 10;
    config.election_timeout_max_ms = 20;
    config.random_seed = 1;
    auto state = recover(log, machine);
    node.emplace(1, config, std::move(*state), 0);
    runner.emplace(*node, log, machine, net);
    runner->set_offload(held.offload());
    Membership m;
    m.configs = {{1}};
    m.nodes[1] = NodeAddr{"one"};
    m.nodes.insert(learners.begin(), learners.end());
    EXPECT_TRUE(node->initialize(m));
    lead();
  }
  void settle() {
    while (held.step()) {}
  }
  void tick(std::uint64_t at) {
    now = at;
    runner->tick(now);
    settle();
  }
  void lead() {
    for (int i = 0; i < 200 && node->role() != Role::Leader; ++i) tick(now + 10);
    settle();
  }
  std::optional<std::expected<LogId, WriteError>> write(const std::string& command) {
    std::optional<std::expected<LogId, WriteError>> out;
    runner->client_write(command, [&](std::expected<LogId, WriteError> r) { out = std::move(r); });
    settle();
    return out;
  }
};
using Alone = AloneWith<NoNetwork>;

// A leader's sends go ahead of its own appends, commit marks and applies while they are stored
// (it counts them towards a commit only once they are durable): its heartbeats keep leaving while
// a slow disk holds a piece of that work. (They waited for the piece: on a disk slow to sync, the
// members' election timers ran out and a new entry reached them seconds after the leader's.)
TEST(RunnerOffload, ALeadersSendsGoAheadOfItsOwnLogWhileItIsStored) {
  Config config;
  config.heartbeat_ms = 5;
  AloneWith<CountedSends> a(config, {{2, NodeAddr{"two"}}});
  ASSERT_EQ(a.node->role(), Role::Leader);

  // A write: its append is being stored, and stays so; heartbeats go out meanwhile.
  a.runner->client_write("\"w\"", [](std::expected<LogId, WriteError>) {});
  ASSERT_FALSE(a.held.pieces.empty());
  const int sent = a.net.appends;
  for (int i = 0; i < 4; ++i) a.runner->tick(a.now += 10);
  EXPECT_GE(a.net.appends, sent + 4) << "the heartbeats waited for the leader's own append";
  a.settle();
}

TEST(RunnerStorage, FailedWorkIsTriedAgainWithABackOffAndTheCoreStartsAgainFromItsStorage) {
  Alone a;
  ASSERT_EQ(a.node->role(), Role::Leader);
  auto first = a.write("\"w0\"");
  ASSERT_TRUE(first && *first);

  a.log.fail_writes = a.log.disk_full = true;
  auto failed = a.write("\"w1\"");
  ASSERT_TRUE(failed && !*failed);
  EXPECT_EQ(failed->error().kind, WriteError::Kind::Fatal);
  EXPECT_TRUE(failed->error().message().starts_with("the disk is full: "))
      << failed->error().message();
  EXPECT_EQ(a.node->role(), Role::Halted);
  ASSERT_TRUE(a.node->status().halt);
  EXPECT_EQ(a.runner->storage_halts(), 1u);
  auto refused = a.write("\"w2\"");
  ASSERT_TRUE(refused && !*refused);
  EXPECT_TRUE(refused->error().message().starts_with("the disk is full: "));

  // The tries come after 0.5 s, then after twice as long each time, up to 30 s; each fails while
  // the disk stays full.
  std::uint64_t at = a.now;
  for (std::uint64_t wait : {500, 1000, 2000, 4000, 8000, 16000, 30000, 30000}) {
    at += wait;
    const int handed = a.held.handed;
    a.tick(at - 1);
    EXPECT_EQ(a.held.handed, handed) << "tried before the wait of " << wait << " ms passed";
    a.tick(at);
    EXPECT_EQ(a.held.handed, handed + 1) << "not tried after a wait of " << wait << " ms";
    EXPECT_EQ(a.node->role(), Role::Halted);
  }
  // Space comes back: the next try works and the core starts again from what is stored, with
  // nothing committed lost.
  a.log.fail_writes = false;
  a.tick(at + 30000);
  EXPECT_NE(a.node->role(), Role::Halted);
  EXPECT_FALSE(a.node->status().halt);
  a.lead();
  ASSERT_EQ(a.node->role(), Role::Leader);
  auto again = a.write("\"w3\"");
  ASSERT_TRUE(again && *again);
  ASSERT_GE(a.machine.commands.size(), 2u);
  EXPECT_EQ(a.machine.commands.front(), "\"w0\"");
  EXPECT_EQ(a.machine.commands.back(), "\"w3\"");
}

TEST(RunnerStorage, AnAnswerWhoseStorageFailedDoesNotLeave) {
  // A vote that would be granted, but whose saving fails: the candidate must not count it.
  MemLogStore log;
  MemStateMachine machine;
  NoNetwork net;
  log.fail_writes = true;
  Node node(3, Config{}, InitialState{}, 0);
  Runner runner(node, log, machine, net);
  auto answer = runner.vote(VoteRequest{Vote{LeaderId{1, 2}, false}, std::nullopt});
  ASSERT_TRUE(answer);
  ASSERT_FALSE(*answer);
  EXPECT_EQ(answer->error().fatal.kind, Fatal::Kind::StorageError);
  EXPECT_FALSE(answer->error().message().starts_with("the disk is full"));
  EXPECT_EQ(node.role(), Role::Halted);
}

}  // namespace
}  // namespace tavrin::consensus::raft

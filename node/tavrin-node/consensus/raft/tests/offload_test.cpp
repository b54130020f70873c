// The runner with its storage on another thread: nothing that depends on a piece of storage work
// goes out before that work is done, and the pieces are joined.
#include <gtest/gtest.h>

#include <deque>

#include "tavrin/consensus/raft/memory.hpp"
#include "tavrin/consensus/raft/runner.hpp"

namespace tavrin::consensus::raft {
namespace {

struct NoNetwork : Network {
  void send_append_entries(RaftId, const NodeAddr&, AppendEntriesRequest,
                           std::function<void(RpcResult<AppendEntriesResponse>)>) override {}
  void send_vote(RaftId, const NodeAddr&, VoteRequest, std::function<void(RpcResult<VoteResponse>)>) override {}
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
    while (held.step()) {
    }
  }
  ASSERT_EQ(node.role(), Role::Leader);
  while (held.step()) {
  }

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
  while (held.step()) {
  }
  EXPECT_EQ(answered, 5);
  EXPECT_TRUE(flushed);
  EXPECT_EQ(machine.commands.size(), 5u);
  // The five appends waiting together went in one piece, their mark and applies in few more.
  EXPECT_LE(held.handed - before, 3);
}

}  // namespace
}  // namespace tavrin::consensus::raft

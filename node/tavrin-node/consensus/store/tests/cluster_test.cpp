// Three Raft cores, each on a store file of its own, joined by an in-process network under a clock
// the test turns: writes reach every member's cluster state, members restart from their files, and
// one that fell behind the purged log is brought up to date with a snapshot.
#include <deque>
#include <functional>

#include "tavrin/consensus/raft/node.hpp"
#include "tavrin/consensus/raft/runner.hpp"

#include "store_fixture.hpp"

namespace tavrin::consensus::store {

using namespace raft;  // the core's vocabulary
namespace {

using namespace testing;

class Cluster {
 public:
  struct Member {
    std::filesystem::path file;
    std::optional<OpenedRaftStore> store;
    std::unique_ptr<Node> node;
    std::unique_ptr<Runner> runner;
  };

  Cluster() {
    for (RaftId id = 1; id <= 3; ++id) {
      members_[id].file = dir_.path / ("raft-" + std::to_string(id) + ".mdb");
      nets_.emplace(id, std::make_unique<Net>(*this));
    }
  }

  Config config() const {
    Config c;
    c.election_timeout_min_ms = 150;
    c.election_timeout_max_ms = 300;
    c.heartbeat_ms = 30;
    c.max_payload_bytes = 2000;  // snapshots go in several chunks
    c.snapshot_every = 20;
    c.keep_after_snapshot = 5;
    return c;
  }

  void start(RaftId id) {
    Member& m = members_[id];
    auto o = open_raft_store(m.file, cluster_id_of_key());
    ASSERT_TRUE(o) << o.error().message;
    m.store.emplace(std::move(*o));
    RaftStore& s = m.store->store;
    auto st = recover(s, s);
    ASSERT_TRUE(st) << st.error().message();
    Config c = config();
    c.random_seed = id * 7919 + now_;
    m.node = std::make_unique<Node>(id, c, std::move(*st), now_);
    m.runner = std::make_unique<Runner>(*m.node, s, s, *nets_.at(id));
  }

  void stop(RaftId id) {
    Member& m = members_[id];
    m.runner.reset();
    m.node.reset();
    m.store.reset();
  }

  void create() {
    for (RaftId id = 1; id <= 3; ++id) start(id);
    Membership mem = membership_of({1, 2, 3});
    ASSERT_TRUE(members_[1].node->initialize(mem));
    members_[1].runner->run();
  }

  // Turns the clock in steps of 10 ms until `done` or `limit_ms` has passed.
  bool run_until(const std::function<bool()>& done, std::uint64_t limit_ms = 20000) {
    for (std::uint64_t end = now_ + limit_ms; now_ < end; now_ += 10) {
      if (done()) return true;
      for (auto& [id, m] : members_)
        if (m.runner) m.runner->tick(now_);
      // Deliver what was sent before this step; what the deliveries send waits for the next.
      std::deque<std::function<void()>> due;
      due.swap(queue_);
      for (auto& f : due) f();
    }
    return done();
  }

  std::optional<RaftId> leader() const {
    for (const auto& [id, m] : members_)
      if (m.node && m.node->role() == Role::Leader) return id;
    return std::nullopt;
  }

  // Writes through the leader; true once applied there.
  bool write(const std::string& command) {
    bool done = false, failed = false;
    for (int attempt = 0; attempt < 5 && !done; ++attempt) {
      if (!run_until([&] { return leader().has_value(); })) return false;
      failed = false;
      members_[*leader()].runner->client_write(
          command, [&](std::expected<LogId, WriteError> r) { (r ? done : failed) = true; });
      run_until([&] { return done || failed; });
    }
    return done;
  }

  Member& member(RaftId id) { return members_[id]; }
  Machine machine(RaftId id) { return members_[id].store->store.current_machine(); }

 private:
  // Calls go through a queue and reach a member only while it runs; lost calls are sent again.
  class Net : public Network {
   public:
    explicit Net(Cluster& c) : c_(c) {}
    void send_append_entries(RaftId to, const NodeAddr&, AppendEntriesRequest request,
                             std::function<void(RpcResult<AppendEntriesResponse>)> done) override {
      c_.queue_.push_back([this, to, r = std::move(request), done = std::move(done)] {
        deliver(to, [&](Runner& t) { return t.append_entries(r); }, done);
      });
    }
    void send_vote(RaftId to, const NodeAddr&, VoteRequest request,
                   std::function<void(RpcResult<VoteResponse>)> done) override {
      c_.queue_.push_back([this, to, r = std::move(request), done = std::move(done)] {
        deliver(to, [&](Runner& t) { return t.vote(r); }, done);
      });
    }
    void send_install_snapshot(
        RaftId to, const NodeAddr&, InstallSnapshotRequest request,
        std::function<void(RpcResult<InstallSnapshotResponse>)> done) override {
      c_.queue_.push_back([this, to, r = std::move(request), done = std::move(done)] {
        deliver(to, [&](Runner& t) { return t.install_snapshot(r); }, done);
      });
    }

   private:
    template <class Call, class Done>
    void deliver(RaftId to, Call&& call, const Done& done) {
      Runner* target = c_.members_[to].runner.get();
      if (!target) return;
      auto answer = call(*target);
      if (!answer || !*answer) return;
      c_.queue_.push_back([done, a = std::move(**answer)] { done(a); });
    }
    Cluster& c_;
  };

  test_support::TempFolder dir_;
  std::uint64_t now_ = 1;
  std::map<RaftId, Member> members_;
  std::map<RaftId, std::unique_ptr<Net>> nets_;
  std::deque<std::function<void()>> queue_;
};

TEST(RaftStoreCluster, WritesRestartsAndASnapshotForAMemberLeftBehind) {
  Cluster c;
  c.create();
  std::uint64_t n = 0;
  auto write_some = [&](int count) {
    for (int i = 0; i < count; ++i, ++n)
      ASSERT_TRUE(c.write(signed_name_command(n, "w" + std::to_string(n))));
  };
  write_some(10);
  auto all_at = [&](std::vector<RaftId> ids, std::uint64_t changes) {
    return [&c, ids, changes] {
      for (RaftId id : ids)
        if (!c.member(id).store || c.machine(id).agreed.changes != changes) return false;
      return true;
    };
  };
  ASSERT_TRUE(c.run_until(all_at({1, 2, 3}, 10)));

  // Member 3 stops; the others go on far enough to snapshot and purge what it lacks.
  c.stop(3);
  write_some(50);
  ASSERT_TRUE(c.run_until(all_at({1, 2}, 60)));
  RaftId l = *c.leader();
  ASSERT_GT(c.member(l).node->purged().value_or(LogId{}).index, 11u);

  c.start(3);
  ASSERT_TRUE(c.run_until(all_at({1, 2, 3}, 60)));
  Machine m3 = c.machine(3);
  EXPECT_EQ(m3.agreed, c.machine(l).agreed);
  auto snap = c.member(3).store->store.read_current_snapshot().value();
  ASSERT_TRUE(snap);
  EXPECT_EQ(m3.snapshots, 0u) << "member 3 built a snapshot instead of installing the leader's";

  // Every member restarts from its file and the cluster goes on.
  for (RaftId id = 1; id <= 3; ++id) c.stop(id);
  for (RaftId id = 1; id <= 3; ++id) c.start(id);
  for (RaftId id = 1; id <= 3; ++id) EXPECT_EQ(c.machine(id).agreed.changes, 60u) << id;
  write_some(5);
  ASSERT_TRUE(c.run_until(all_at({1, 2, 3}, 65)));
  EXPECT_EQ(c.machine(1).agreed, c.machine(2).agreed);
  EXPECT_EQ(c.machine(2).agreed, c.machine(3).agreed);
  EXPECT_EQ(c.machine(1).agreed.name, "w64");
}

}  // namespace
}  // namespace tavrin::consensus::store

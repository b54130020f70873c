// The cluster log side on real Raft members over loopback, each with its own store files.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "tavrin/common/task_group.hpp"
#include "tavrin/service/log/describe.hpp"
#include "tavrin/service/log/follower.hpp"

#include "cluster_fixture.hpp"

namespace tavrin::service::log::testing {
namespace {

namespace ch = consensus::state::change;

std::size_t commands_in_log(Member& m) {
  auto st = m.store->store.read_log_state();
  if (!st || !st->last_log_id) return 0;
  auto entries = m.store->store.read_log_entries(0, st->last_log_id->index + 1);
  std::size_t n = 0;
  if (entries)
    for (const auto& e : *entries) n += std::holds_alternative<raft::Normal>(e.payload) ? 1 : 0;
  return n;
}

// Runs upkeep passes on member `of` until the Raft group has `voters` voters, at most 15 s.
network::Task<bool> upkeep_until(LocalCluster& c, int of, std::size_t voters,
                                 std::set<NodeId> removing = {}) {
  auto& m = *c.members[static_cast<std::size_t>(of)];
  auto sources = c.sources(of, removing);
  for (int i = 0; i < 150; ++i) {
    co_await m.log->upkeep_raft_membership(sources);
    if (m.raft->status().membership.membership.voters().size() == voters &&
        !m.raft->status().membership.membership.is_joint())
      co_return true;
    co_await pause(std::chrono::milliseconds(100));
  }
  co_return false;
}

TEST(Bootstrap, SeedsAFreshClusterAndWritesNothingOnRestart) {
  asio::io_context io;
  LocalCluster c(io, 2);
  auto& creator = *c.members[0];
  // A member record without a token is left out.
  device::MemberRecord bare;
  bare.id = network::NodeKey::generate().id();
  ASSERT_TRUE(device::save_member(*creator.state, bare));
  std::size_t written = 0;
  ASSERT_TRUE(run_on(io, [&]() -> network::Task<void> {
    EXPECT_FALSE(creator.log->seeded());
    EXPECT_TRUE(co_await creator.log->bootstrap());
    EXPECT_TRUE(creator.log->seeded());
    auto s = creator.raft->status();
    EXPECT_EQ(s.membership.membership.voters(), std::set<raft::RaftId>{raft_node_id(creator.id())});
    auto a = creator.agreed();
    EXPECT_EQ(a->name, "home");
    EXPECT_EQ(a->relays, std::vector<std::string>{"https://relay.example"});
    EXPECT_EQ(a->members.size(), 2u);
    EXPECT_TRUE(a->members.contains(c.members[1]->hex()));
    EXPECT_GT(a->changes, 0u);
    EXPECT_EQ(a->audit.back().what, "Began signing changes");
    written = commands_in_log(creator);
    EXPECT_EQ(written, 5u);  // name, relays, two members, Begin
    // The creator starts again from its files.
    creator.stop();
    co_await pause(std::chrono::milliseconds(100));
    c.start(0);
    EXPECT_TRUE(co_await creator.log->bootstrap());
    co_await creator.log->reconcile();
    EXPECT_TRUE(co_await c.until([&] { return creator.log->is_leader(); }));
    co_await pause(std::chrono::milliseconds(300));
    EXPECT_EQ(commands_in_log(creator), written);
    EXPECT_EQ(creator.agreed()->members.size(), 2u);
  }));
}

TEST(Reconcile, WritesTheMembersThatTheClusterLacks) {
  asio::io_context io;
  LocalCluster c(io, 2);
  auto& creator = *c.members[0];
  // A device let in whose AddMember was lost: only the store of the member that let it in has it.
  const std::vector<membership::MemberRight> node_right(1, membership::MemberRight::Node);
  Member joined;
  joined.token =
      *membership::issue_membership_token(c.cluster_key(), joined.id(), node_right, 1'700'000'000);
  // A record with a token of another cluster is not written.
  Member stranger;
  auto other_key = membership::ClusterKey::generate();
  stranger.token =
      *membership::issue_membership_token(other_key, stranger.id(), node_right, 1'700'000'000);
  ASSERT_TRUE(run_on(io, [&]() -> network::Task<void> {
    EXPECT_TRUE(co_await creator.log->bootstrap());
    c.remember(creator, joined);
    c.remember(creator, stranger);
    // A member that the cluster removed stays out although the store still lists it.
    const std::string removed = c.members[1]->hex();
    cs::Change remove_it = ch::RemoveMember{removed, {}};
    auto r = co_await creator.log->submit_change(remove_it);
    EXPECT_EQ(r, std::nullopt) << r.value_or("");
    EXPECT_FALSE(creator.agreed()->members.contains(removed));
    const std::size_t before = commands_in_log(creator);
    co_await creator.log->reconcile();
    auto a = creator.agreed();
    EXPECT_TRUE(a->members.contains(joined.hex()));
    EXPECT_FALSE(a->members.contains(stranger.hex()));
    EXPECT_FALSE(a->members.contains(removed));
    EXPECT_EQ(commands_in_log(creator), before + 1);
    // Nothing is missing any more: nothing is written.
    co_await creator.log->reconcile();
    EXPECT_EQ(commands_in_log(creator), before + 1);
  }));
}

TEST(Submission, AChangeFromAFollowerIsAppliedOnEveryMember) {
  asio::io_context io;
  LocalCluster c(io, 3);
  ASSERT_TRUE(run_on(io, [&]() -> network::Task<void> {
    EXPECT_TRUE(co_await c.members[0]->log->bootstrap());
    EXPECT_TRUE(co_await upkeep_until(c, 0, 3));
    auto& follower = *c.members[1];
    EXPECT_FALSE(follower.log->is_leader());
    cs::Change rename = ch::SetName{"lab"};
    auto r = co_await follower.log->submit_change(rename);
    EXPECT_EQ(r, std::nullopt) << r.value_or("");
    for (auto& m : c.members) {
      EXPECT_TRUE(co_await c.until([&] { return m->agreed()->name == "lab"; }));
      auto a = m->agreed();
      EXPECT_TRUE(a->audit.back().by.ends_with(follower.hex()));
      EXPECT_EQ(a->audit.back().what, "Named the cluster lab");
    }
    // Two submissions of one node run one after the other, and both get in.
    std::optional<std::string> first = "unset", second = "unset";
    TaskGroup both(co_await asio::this_coro::executor);
    cs::Change measure = ch::MeasureAll{};
    cs::Change rename_again = ch::SetName{"lab 2"};
    auto submit = [](std::shared_ptr<ClusterLog> log, cs::Change change,
                     std::optional<std::string>& out) -> network::Task<void> {
      out = co_await log->submit_change(change);
    };
    both.spawn(submit(follower.log, measure, first));
    both.spawn(submit(follower.log, rename_again, second));
    co_await both.wait();
    EXPECT_EQ(first, std::nullopt);
    EXPECT_EQ(second, std::nullopt);
    // A change that the cluster refuses when it applies it is not taken.
    const auto changes = follower.agreed()->changes;
    cs::Change blank = ch::SetName{"   "};
    auto refused = co_await follower.log->submit_change(blank);
    EXPECT_EQ(refused, std::string("the cluster did not take the change"));
    EXPECT_EQ(follower.agreed()->changes, changes);
  }));
}

// A member whose data folder is a small tmpfs that fills up (where this test may mount one): its
// Raft halts and says so in one line, its state reads as stale and its writes fail with that text,
// while the others go on; once there is room again it goes on by itself, with nothing lost.
TEST(Storage, AMemberWhoseDiskFillsSaysSoAndGoesOnWhenThereIsRoom) {
  test_support::TempFolder root;
  const auto disk = root.path / "disk";
  std::filesystem::create_directory(disk);
  if (std::system(("mount -t tmpfs -o size=2m tmpfs " + disk.string() + " 2>/dev/null").c_str()) !=
      0)
    FAIL() << "cannot mount a tmpfs here (needs root)";
  struct Unmount {
    std::string cmd;
    ~Unmount() { (void)std::system(cmd.c_str()); }
  } unmount{"umount -l " + disk.string()};
  const auto filler = disk / "filler";
  std::string said;
  {
    asio::io_context io;
    LocalCluster c(io, 3,
                   [&](int i) { return i == 2 ? disk / "raft.mdb" : std::filesystem::path(); });
    ::testing::internal::CaptureStderr();
    const bool ran = run_on(io, [&]() -> network::Task<void> {
      auto& creator = *c.members[0];
      auto& full = *c.members[2];
      EXPECT_TRUE(co_await creator.log->bootstrap());
      EXPECT_TRUE(co_await upkeep_until(c, 0, 3));
      EXPECT_FALSE(full.log->is_leader());
      // Everything but the store's file fills the disk.
      {
        std::ofstream out(filler, std::ios::binary);
        const std::string block(64 << 10, 'f');
        while (out.write(block.data(), static_cast<std::streamsize>(block.size())) && out.flush()) {
        }
      }
      int named = 0;
      for (; named < 200 && !full.raft->status().halt; ++named) {
        cs::Change rename = ch::SetName{"name " + std::to_string(named) + std::string(200, 'x')};
        EXPECT_EQ(co_await creator.log->submit_change(rename), std::nullopt);
      }
      EXPECT_TRUE(full.raft->status().halt) << "the disk never filled";
      auto stale = full.log->stale();
      EXPECT_TRUE(stale && stale->starts_with("the disk is full: ")) << stale.value_or("none");
      cs::Change last = ch::SetName{"after the disk filled"};
      EXPECT_EQ(co_await creator.log->submit_change(last), std::nullopt);
      auto refused = co_await full.log->write(cs::command::SetName{"from the full member"});
      EXPECT_TRUE(refused && refused->starts_with("the disk is full: "))
          << refused.value_or("written");
      // Room again: it goes on by itself and catches up.
      std::filesystem::remove(filler);
      EXPECT_TRUE(
          co_await c.until([&] { return !full.raft->status().halt; }, std::chrono::seconds(40)));
      EXPECT_TRUE(co_await c.until([&] { return full.agreed()->name == "after the disk filled"; }));
      EXPECT_EQ(full.log->stale(), std::nullopt);
      EXPECT_EQ(full.agreed()->changes, creator.agreed()->changes);
    });
    said = ::testing::internal::GetCapturedStderr();
    EXPECT_TRUE(ran);
  }
  std::printf("%s", said.c_str());
  const std::string full_line = "tavrin: the disk is full: ";
  EXPECT_NE(said.find(full_line), std::string::npos) << said;
  EXPECT_EQ(said.find(full_line, said.find(full_line) + 1), std::string::npos)
      << "said more than once: " << said;
  EXPECT_NE(said.find("tavrin: the raft store works again"), std::string::npos) << said;
}

TEST(Upkeep, KeepsAnOddNumberOfVotersAndLeavesRemovedMembersOut) {
  EXPECT_EQ(voter_target(0), 1u);
  for (auto [voters, candidates, added] :
       std::vector<std::tuple<std::size_t, std::size_t, std::size_t>>{{1, 0, 0},
                                                                      {1, 1, 0},
                                                                      {1, 2, 2},
                                                                      {3, 1, 0},
                                                                      {3, 2, 2},
                                                                      {3, 5, 2},
                                                                      {5, 4, 0},
                                                                      {2, 0, 0}}) {
    const std::size_t target = voter_target(voters + candidates);
    EXPECT_EQ(target > voters ? target - voters : 0, added) << voters << "+" << candidates;
  }
  asio::io_context io;
  LocalCluster c(io, 5);
  auto& creator = *c.members[0];
  ASSERT_TRUE(run_on(io, [&]() -> network::Task<void> {
    EXPECT_TRUE(co_await creator.log->bootstrap());
    // Member 4 is being removed: it is never added back.
    std::set<NodeId> removing;
    removing.insert(c.members[4]->id());
    EXPECT_TRUE(co_await upkeep_until(c, 0, 3, removing));
    for (int i = 0; i < 10; ++i) {
      co_await creator.log->upkeep_raft_membership(c.sources(0, removing));
      co_await pause(std::chrono::milliseconds(100));
    }
    auto m = creator.raft->status().membership.membership;
    EXPECT_EQ(m.voters().size(), 3u);
    EXPECT_EQ(m.nodes.size(), 4u);
    EXPECT_FALSE(m.nodes.contains(raft_node_id(c.members[4]->id())));
    // Once its removal is over, it is added, and five voters follow.
    EXPECT_TRUE(co_await upkeep_until(c, 0, 5));
    // A follower never changes the group.
    auto before = c.members[1]->raft->status().membership;
    co_await c.members[1]->log->upkeep_raft_membership(c.sources(1));
    const bool unchanged = c.members[1]->raft->status().membership == before;
    EXPECT_TRUE(unchanged);
  }));
  EXPECT_FALSE(is_raft_candidate(false, {}, c.members[0]->id()));
  EXPECT_FALSE(is_raft_candidate(true, {c.members[1]->hex()}, c.members[0]->id()));
  EXPECT_TRUE(is_raft_candidate(true, {c.members[0]->hex()}, c.members[0]->id()));
}

TEST(Upkeep, NeverMakesALearnerOnItsWayOutAVoterAgain) {
  asio::io_context io;
  LocalCluster c(io, 4);
  auto& creator = *c.members[0];
  ASSERT_TRUE(run_on(io, [&]() -> network::Task<void> {
    EXPECT_TRUE(co_await creator.log->bootstrap());
    EXPECT_TRUE(co_await upkeep_until(c, 0, 3));
    auto m = creator.raft->status().membership.membership;
    EXPECT_EQ(m.nodes.size(), 4u);
    // The learner, and a voter other than the leader that leaves: two voters stay, and the
    // learner would make three.
    std::optional<NodeId> learner, leaving;
    for (std::size_t i = 1; i < c.members.size(); ++i) {
      const NodeId id = c.members[i]->id();
      if (!m.is_voter(raft_node_id(id)))
        learner = id;
      else if (!leaving)
        leaving = id;
    }
    EXPECT_TRUE(learner && leaving);
    if (!learner || !leaving) co_return;
    EXPECT_EQ(co_await consensus::transport::remove_node(creator.raft, *leaving), std::nullopt);
    EXPECT_EQ(creator.raft->status().membership.membership.voters().size(), 2u);
    std::set<NodeId> removing{*leaving, *learner};
    for (int i = 0; i < 10; ++i) {
      co_await creator.log->upkeep_raft_membership(c.sources(0, removing));
      co_await pause(std::chrono::milliseconds(100));
    }
    EXPECT_FALSE(creator.raft->status().membership.membership.is_voter(raft_node_id(*learner)));
    // Once it stays after all, it votes.
    removing.erase(*learner);
    EXPECT_TRUE(co_await upkeep_until(c, 0, 3, removing));
  }));
}

TEST(RemoveNode, APassedOnRemovalIsJudgedByWhoAskedForIt) {
  asio::io_context io;
  LocalCluster c(io, 3);
  ASSERT_TRUE(run_on(io, [&]() -> network::Task<void> {
    EXPECT_TRUE(co_await c.members[0]->log->bootstrap());
    EXPECT_TRUE(co_await upkeep_until(c, 0, 3));
    auto& leader = *c.members[0];
    auto& target = *c.members[1];
    auto& other = *c.members[2];
    EXPECT_TRUE(co_await c.until([&] { return target.agreed()->members.size() == 3; }));
    // `other` asks the target itself to pass its removal on to the leader.
    transport::Call remove{transport::call::RemoveNode{target.hex()}};
    transport::Call pass{
        transport::call::Pass{leader.hex(), std::make_shared<const transport::Call>(remove)}};
    // The pass-on, asked again while the target knows no leader (between leaders, as when a
    // heartbeat comes late on a busy machine), as a member would.
    auto pass_on = [&]() -> network::Task<transport::Answer> {
      const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(15);
      for (;;) {
        transport::Answer answer = co_await target.handler->serve_call(other.id(), pass);
        auto* r = std::get_if<transport::answer::RemoveNode>(&answer.v);
        if (!r || !r->error || *r->error != "no leader is known yet" ||
            std::chrono::steady_clock::now() >= deadline)
          co_return answer;
        co_await pause(std::chrono::milliseconds(50));
      }
    };
    auto answer = co_await pass_on();
    auto* r = std::get_if<transport::answer::RemoveNode>(&answer.v);
    EXPECT_TRUE(r && r->error && r->error->find("still a member") != std::string::npos)
        << (r && r->error ? *r->error : "");
    EXPECT_TRUE(
        leader.raft->status().membership.membership.nodes.contains(raft_node_id(target.id())));
    // Once the cluster no longer lists the target, the same pass-on goes through.
    for (auto& m : c.members) m->still_listed = [](const NodeId&) { return false; };
    auto own = co_await pass_on();
    auto* o = std::get_if<transport::answer::RemoveNode>(&own.v);
    EXPECT_TRUE(o && !o->error) << (o && o->error ? *o->error : "");
    EXPECT_TRUE(co_await c.until([&] {
      return !leader.raft->status().membership.membership.nodes.contains(raft_node_id(target.id()));
    }));
  }));
}

TEST(Follower, BootstrapsKeepsTheGroupAndClosesAnExpiredDoor) {
  asio::io_context io;
  LocalCluster c(io, 3);
  auto& creator = *c.members[0];
  FollowerHooks hooks;
  hooks.upkeep = c.sources(0);
  hooks.door_until_ms = std::make_shared<std::atomic<std::int64_t>>(1);
  int closed = 0, update_passes = 0;
  hooks.close_door = [&] { ++closed; };
  hooks.update_pass = [&]() -> network::Task<void> {
    ++update_passes;
    co_return;
  };
  hooks.tick = std::chrono::milliseconds(100);
  ASSERT_TRUE(run_on(io, [&]() -> network::Task<void> {
    TaskGroup tasks(co_await asio::this_coro::executor);
    tasks.spawn(follow_cluster_state(creator.log, hooks));
    // Another computer without the cluster key writes no bootstrap.
    FollowerHooks quiet = hooks;
    quiet.upkeep = c.sources(1);
    tasks.spawn(follow_cluster_state(c.members[1]->log, quiet));
    EXPECT_TRUE(co_await c.until([&] {
      auto m = creator.raft->status().membership.membership;
      return m.voters().size() == 3 && !m.is_joint();
    }));
    EXPECT_EQ(creator.agreed()->audit.back().by.ends_with(creator.hex()), true);
    EXPECT_EQ(hooks.door_until_ms->load(), 0);
    EXPECT_GE(closed, 1);
    EXPECT_EQ(update_passes, 2);  // once for each follower: the next pass is a minute away
    tasks.cancel();
    co_await tasks.close();
  }));
}

}  // namespace
}  // namespace tavrin::service::log::testing

#include <gtest/gtest.h>

#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>

#include "tavrin/consensus/transport/signed.hpp"
#include "tavrin/consensus/transport/write.hpp"

#include "fixture.hpp"

namespace tavrin::consensus::transport::testing {

using namespace raft;  // the core's vocabulary
namespace {

using namespace std::chrono_literals;

NodeAddr addr_of(const LocalMember& m) { return NodeAddr{m.endpoint->id().text()}; }

// A protocol handler that reads each call and answers it with the same answer.
class FixedAnswer : public network::ProtocolHandler {
 public:
  explicit FixedAnswer(Answer a) : answer_(std::move(a)) {}
  network::Task<Result<void>> accept(network::Connection c) override {
    for (;;) {
      auto s = co_await c.accept_stream();
      if (!s) co_return Result<void>{};
      auto frame = co_await read_raft_frame(*s);
      last_frame = frame ? *frame : "error: " + frame.error().message;
      ++frames;
      if (!frame) continue;
      const std::string text = answer_json(answer_);
      co_await write_raft_frame(*s, text);
      co_await s->finish();
    }
  }
  std::string debug() const override { return "FixedAnswer"; }
  std::string last_frame;
  int frames = 0;

 private:
  Answer answer_;
};

TEST(RaftFrames, LimitOnBothSides) {
  asio::io_context io;
  LocalCluster cluster(io, 1);
  auto server = std::make_shared<FixedAnswer>(Answer{answer::Write{}});
  auto key = network::NodeKey::generate();
  auto ep = network::Endpoint::bind(
      io.get_executor(),
      network::EndpointConfig{key,
                              network::SocketAddr(asio::ip::make_address("127.0.0.1"), 0),
                              {},
                              nullptr,
                              {},
                              {},
                              nullptr});
  ASSERT_TRUE(ep);
  network::Router router(*ep);
  router.add(std::string(network::kAlpnRaft), server);
  router.spawn();
  auto until_frames = [&](int n) -> network::Task<void> {
    for (int i = 0; i < 250 && server->frames < n; ++i) co_await pause(20ms);
  };
  ASSERT_TRUE(run_on(io, [&]() -> network::Task<void> {
    network::NodeAddr to{key.id(), {(*ep)->local_addr()}, {}};
    auto conn = co_await cluster.members[0]->endpoint->connect(to, std::string(network::kAlpnRaft));
    EXPECT_TRUE(conn);
    if (!conn) co_return;
    // A length over the limit is refused before any of its bytes is read.
    auto s = co_await conn->open_stream();
    const std::array<std::uint8_t, 4> over{0x01, 0x00, 0x00, 0x01};  // 16777217
    co_await s->write(over);
    co_await s->finish();
    co_await until_frames(1);
    EXPECT_EQ(server->last_frame, std::string("error: a Raft message of 16777217 bytes"));
    // A stream that ends inside the length.
    auto s2 = co_await conn->open_stream();
    const std::array<std::uint8_t, 2> half{0x05, 0x00};
    co_await s2->write(half);
    co_await s2->finish();
    co_await until_frames(2);
    EXPECT_EQ(server->last_frame.rfind("error: ", 0), 0u);
    // An empty frame reads as zero bytes, which are no call.
    auto s3 = co_await conn->open_stream();
    const std::array<std::uint8_t, 4> zero{0, 0, 0, 0};
    co_await s3->write(zero);
    co_await s3->finish();
    co_await until_frames(3);
    EXPECT_EQ(server->last_frame, std::string(""));
    EXPECT_FALSE(parse_call(""));
    // The writer refuses what no member would read, and sends nothing of it.
    auto s4 = co_await conn->open_stream();
    std::string huge(kMaxFrameBytes + 1, ' ');
    auto w = co_await write_raft_frame(*s4, huge);
    EXPECT_FALSE(w);
    if (!w) {
      EXPECT_NE(w.error().message.find("16777217 bytes"), std::string::npos);
    }
    conn->close(0, "done");
  }));
  (*ep)->close();
}

TEST(RaftClient, FailuresAndTheCallsOfTheCore) {
  asio::io_context io;
  LocalCluster cluster(io, 2);
  auto& a = *cluster.members[0];
  auto& b = *cluster.members[1];
  // A member whose address gives answers of the wrong kind.
  auto odd_key = network::NodeKey::generate();
  auto odd = network::Endpoint::bind(
      io.get_executor(),
      network::EndpointConfig{odd_key,
                              network::SocketAddr(asio::ip::make_address("127.0.0.1"), 0),
                              {},
                              nullptr,
                              {},
                              {},
                              nullptr});
  ASSERT_TRUE(odd);
  network::Router router(*odd);
  router.add(std::string(network::kAlpnRaft),
             std::make_shared<FixedAnswer>(Answer{answer::Write{}}));
  router.spawn();
  a.book->set(network::NodeAddr{odd_key.id(), {(*odd)->local_addr()}, {}});
  // A member that never answers the handshake.
  asio::ip::udp::socket silent(io, asio::ip::udp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  auto silent_key = network::NodeKey::generate();
  a.book->set(network::NodeAddr{silent_key.id(), {silent.local_endpoint()}, {}});

  ASSERT_TRUE(run_on(io, [&]() -> network::Task<void> {
    auto no_id_client = client_for(a.transport, 9, NodeAddr{"not a node id"});
    auto no_id = co_await call_member(no_id_client, vote_call());
    EXPECT_FALSE(no_id);
    if (!no_id) {
      EXPECT_EQ(no_id.error().kind, CallError::Kind::Unreachable);
      EXPECT_EQ(no_id.error().text, std::string("a member without an id"));
    }
    auto silent_client = client_for(a.transport, 9, NodeAddr{silent_key.id().text()});
    auto timed_out = co_await call_member(silent_client, vote_call());
    EXPECT_FALSE(timed_out);
    if (!timed_out) {
      EXPECT_EQ(timed_out.error().kind, CallError::Kind::Unreachable);
    }

    // The network of the core: a wrong answer, an answer of a stopped member, an unreachable
    // member.
    TransportNetwork network(a.transport);
    auto vote_of = [&](RaftId to, NodeAddr node) -> network::Task<RpcResult<VoteResponse>> {
      auto h = std::make_shared<std::optional<RpcResult<VoteResponse>>>();
      network.send_vote(to, node, VoteRequest{Vote{{0, 1}, false}, std::nullopt},
                        [h](RpcResult<VoteResponse> r) { *h = r; });
      while (!*h) co_await pause(10ms);
      co_return **h;
    };
    NodeAddr odd_addr{odd_key.id().text()}, bad_addr{"xyz"};
    auto wrong = co_await vote_of(5, odd_addr);
    EXPECT_FALSE(wrong);
    if (!wrong) {
      EXPECT_EQ(wrong.error().kind, RpcError::Kind::Network);
      EXPECT_EQ(wrong.error().error.msg, std::string("the member answered another call"));
      EXPECT_EQ(wrong.error().error.typ, std::string("CallError"));
    }
    auto unreachable = co_await vote_of(6, bad_addr);
    EXPECT_FALSE(unreachable);
    if (!unreachable) {
      EXPECT_EQ(unreachable.error().kind, RpcError::Kind::Unreachable);
    }
    b.raft->stop();
    NodeAddr b_addr = addr_of(b);
    auto stopped = co_await vote_of(b.raft->id(), b_addr);
    EXPECT_FALSE(stopped);
    if (!stopped) {
      EXPECT_EQ(stopped.error().kind, RpcError::Kind::Remote);
      EXPECT_EQ(stopped.error().target, b.raft->id());
      EXPECT_TRUE(stopped.error().remote);
      if (stopped.error().remote) {
        EXPECT_EQ(std::get<Fatal>(stopped.error().remote->error).kind, Fatal::Kind::Stopped);
      }
    }
  }));
  (*odd)->close();
}

TEST(RaftClient, CallsWaitingForADialWaitQuietlyAndTakeTheSlotInTurn) {
  asio::io_context io;
  auto slot = std::make_shared<ConnectionSlot>(io.get_executor());
  std::vector<int> took;
  auto take = [&](int who) -> network::Task<void> {
    co_await slot->lock();
    took.push_back(who);
  };
  // Runs what is ready, at most a thousand handlers; false when work was still coming then.
  auto settles = [&] {
    io.restart();
    for (int ran = 0; ran < 1000; ++ran)
      if (io.poll_one() == 0) return true;
    return false;
  };
  asio::co_spawn(io, take(0), asio::detached);
  for (int who : {1, 2, 3}) asio::co_spawn(io, take(who), asio::detached);
  // While the first holds the slot (its dial under way), the others wait without running.
  EXPECT_TRUE(settles());
  EXPECT_EQ(took, std::vector<int>{0});
  for (std::size_t held = 1; held <= 3; ++held) {
    slot->unlock();
    EXPECT_TRUE(settles());
    EXPECT_EQ(took.size(), held + 1);
  }
}

TEST(RaftClient, ATargetOutOfReachIsCalledThroughAnotherMember) {
  asio::io_context io;
  LocalCluster cluster(io, 3);
  auto& a = *cluster.members[0];
  auto& b = *cluster.members[1];
  auto& c = *cluster.members[2];
  a.book->remove(c.endpoint->id());  // a cannot dial c
  ASSERT_TRUE(run_on(io, [&]() -> network::Task<void> {
    EXPECT_TRUE(a.raft->initialize(cluster.ids()));
    EXPECT_GE(co_await cluster.leader(), 0);
    auto to_c = client_for(a.transport, c.raft->id(), addr_of(c));
    auto answer = co_await call_member(to_c, vote_call());
    EXPECT_TRUE(answer && std::holds_alternative<answer::Vote>(answer->v));
    auto route = a.transport->cache->route(c.endpoint->id());
    EXPECT_TRUE(route && route->via == b.endpoint->id());
    // Pass is refused when nested or aimed outside the members.
    Call inner{call::Pass{c.endpoint->id().text(), std::make_shared<const Call>(vote_call())}};
    Call twice{call::Pass{c.endpoint->id().text(), std::make_shared<const Call>(inner)}};
    auto nested = co_await b.handler->serve_call(a.endpoint->id(), twice);
    EXPECT_EQ(std::get<answer::Refused>(nested.v).text, std::string("a call is passed on once"));
    Call away{call::Pass{network::NodeKey::generate().id().text(),
                         std::make_shared<const Call>(vote_call())}};
    auto outsider = co_await b.handler->serve_call(a.endpoint->id(), away);
    EXPECT_EQ(std::get<answer::Refused>(outsider.v).text, std::string("not a member"));
    // A member list without b drops the routes through b.
    a.transport->cache->set_route_members({c.endpoint->id()});
    EXPECT_FALSE(a.transport->cache->route(c.endpoint->id()));
  }));
}

// A route through a member that then went silent (a computer paused): the calls to the target do
// not queue behind one another's dials of the silent member, each a dial limit long, but fail over
// to the target itself together; the route is forgotten, and a connection of our own to the target
// is preferred to a route learned before it.
TEST(RaftClient, CallsRoutedThroughASilentMemberReachTheTargetItself) {
  SeparateContexts contexts(3);
  LocalCluster cluster(contexts.executors());
  auto& a = *cluster.members[0];
  auto& b = *cluster.members[1];
  auto& c = *cluster.members[2];
  const NodeId b_id = b.endpoint->id(), c_id = c.endpoint->id();
  a.transport->cache->set_route_members({b_id, c_id});
  auto to_c = client_for(a.transport, c.raft->id(), addr_of(c));
  // Calls to c made on a's executor, as the core's calls are; how many were answered by c.
  int answered = 0, ended = 0;
  auto call_c = [&](int calls) {
    for (int i = 0; i < calls; ++i)
      asio::co_spawn(a.endpoint->executor(), call_member(to_c, vote_call()),
                     [&](std::exception_ptr, CallResult r) {
                       ++ended;
                       if (r && std::holds_alternative<answer::Vote>(r->v)) ++answered;
                     });
  };
  ASSERT_TRUE(contexts.run(
      [&]() -> network::Task<void> {
        a.transport->cache->set_route(c_id, b_id);
        contexts.frozen[1] = true;
        // As many calls as a leader's heartbeats make while one dial of the silent member runs out,
        // and more: queued one dial limit each behind the first, the last would come after 40 s.
        call_c(40);
        while (ended < 40) co_await pause(20ms);
        EXPECT_EQ(answered, 40);
        EXPECT_FALSE(a.transport->cache->route(c_id));
        // A route learned again while a's own connection to c is open is not taken: b, awake again,
        // is never handed a call.
        contexts.frozen[1] = false;
        a.transport->cache->set_route(c_id, b_id);
        call_c(1);
        while (ended < 41) co_await pause(20ms);
        EXPECT_EQ(answered, 41);
        EXPECT_EQ(b.handler->call_bytes().peak(), 0u);
      },
      std::chrono::seconds(15)));
}

TEST(RaftServer, OnlyMembersAndOnlyWhileTheyAre) {
  asio::io_context io;
  LocalCluster cluster(io, 2);
  auto& a = *cluster.members[0];
  auto& b = *cluster.members[1];
  auto stranger = network::Endpoint::bind(
      io.get_executor(),
      network::EndpointConfig{network::NodeKey::generate(),
                              network::SocketAddr(asio::ip::make_address("127.0.0.1"), 0),
                              {},
                              nullptr,
                              {},
                              {},
                              nullptr});
  ASSERT_TRUE(stranger);
  ASSERT_TRUE(run_on(io, [&]() -> network::Task<void> {
    network::NodeAddr to{a.endpoint->id(), {a.endpoint->local_addr()}, {}};
    auto conn = co_await (*stranger)->connect(to, std::string(network::kAlpnRaft));
    if (conn) {
      auto answer = co_await exchange_call(*conn, vote_call());
      EXPECT_FALSE(answer);
      for (int i = 0; i < 250 && !conn->close_info(); ++i) co_await pause(20ms);
      auto info = conn->close_info();
      EXPECT_TRUE(info && info->code == network::kCloseNotMember) << (info ? info->text() : "open");
    }
    // A member is served; taken out of the member set, its open connection serves it no more.
    auto first = co_await call_direct(b.transport, a.endpoint->id(), vote_call());
    EXPECT_TRUE(first);
    a.members->remove(b.endpoint->id());
    auto second = co_await call_direct(b.transport, a.endpoint->id(), vote_call());
    EXPECT_FALSE(second);
  }));
  (*stranger)->close();
}

TEST(RaftWrites, ThroughTheLeaderFromAnyMember) {
  asio::io_context io;
  LocalCluster cluster(io, 3);
  ASSERT_TRUE(run_on(io, [&]() -> network::Task<void> {
    EXPECT_TRUE(cluster.members[0]->raft->initialize(cluster.ids()));
    int leader = co_await cluster.leader();
    EXPECT_GE(leader, 0);
    if (leader < 0) co_return;
    auto key = consensus::state::SigningKey::from_seed(std::array<std::uint8_t, 32>{7});
    for (int i : {leader, (leader + 1) % 3}) {
      auto command = sign_change_now(key, 0, consensus::state::change::SetName{"n"});
      auto r = co_await write_command(cluster.members[i]->raft, std::move(command));
      EXPECT_TRUE(r) << (r ? "" : r.error().message());
    }
    for (int wait = 0; wait < 100; ++wait) {
      bool all = true;
      for (auto& m : cluster.members) all = all && m->machine.commands.size() == 2;
      if (all) break;
      co_await pause(20ms);
    }
    for (auto& m : cluster.members) EXPECT_EQ(m->machine.commands.size(), 2u);
  }));
}

TEST(RaftWrites, NoLeaderAndAStoppedCore) {
  asio::io_context io;
  LocalCluster cluster(io, 2);
  ASSERT_TRUE(run_on(io, [&]() -> network::Task<void> {
    // Never initialized: nobody leads.
    consensus::state::Command x = consensus::state::command::SetName{"x"};
    auto none = co_await write_command(
        cluster.members[0]->raft, x,
        WriteLimits{std::chrono::milliseconds(500), std::chrono::milliseconds(200)});
    EXPECT_FALSE(none);
    if (!none) {
      EXPECT_EQ(none.error().message(), std::string("no leader is known yet"));
    }
    cluster.members[1]->raft->stop();
    auto stopped = co_await write_command(cluster.members[1]->raft, x);
    EXPECT_FALSE(stopped);
    if (!stopped) {
      EXPECT_TRUE(stopped.error().raft);
      EXPECT_EQ(stopped.error().message(), std::string("raft has stopped"));
    }
  }));
}

TEST(RaftWrites, AWriteGoesToTheNextLeaderWhenTheLeaderFallsSilent) {
  SeparateContexts contexts(3);
  LocalCluster cluster(contexts.executors());
  // The call limits that members have: a silent leader is waited for up to their sum, twice.
  for (auto& m : cluster.members) {
    m->transport->dial_limit = kDialLimit;
    m->transport->answer_limit = kAnswerLimit;
  }
  ASSERT_TRUE(contexts.run([&]() -> network::Task<void> {
    EXPECT_TRUE(cluster.members[0]->raft->initialize(cluster.ids()));
    const int leader = co_await cluster.leader();
    EXPECT_GE(leader, 0);
    if (leader < 0) co_return;
    auto& writer = *cluster.members[static_cast<std::size_t>((leader + 1) % 3)];
    auto key = consensus::state::SigningKey::from_seed(std::array<std::uint8_t, 32>{7});
    auto first = sign_change_now(key, 0, consensus::state::change::SetName{"a"});
    auto before = co_await write_command(writer.raft, std::move(first));
    EXPECT_TRUE(before) << (before ? "" : before.error().message());
    contexts.frozen[static_cast<std::size_t>(leader)] = true;
    // The write's limit is well above an election and below a call left to its own limits.
    auto second = sign_change_now(key, 1, consensus::state::change::SetName{"b"});
    auto after = co_await write_command(
        writer.raft, std::move(second),
        WriteLimits{std::chrono::milliseconds(8000), std::chrono::milliseconds(200)});
    EXPECT_TRUE(after) << (after ? "" : after.error().message());
    const auto s = writer.raft->status();
    EXPECT_TRUE(s.leader &&
                *s.leader != cluster.members[static_cast<std::size_t>(leader)]->raft->id());
  }));
}

TEST(RaftMembership, RemovalAskedByAnotherDeviceWaitsForTheCluster) {
  asio::io_context io;
  LocalCluster cluster(io, 3);
  ASSERT_TRUE(run_on(io, [&]() -> network::Task<void> {
    EXPECT_TRUE(cluster.members[0]->raft->initialize(cluster.ids()));
    int leader = co_await cluster.leader();
    EXPECT_GE(leader, 0);
    if (leader < 0) co_return;
    auto& lead = *cluster.members[leader];
    auto& target = *cluster.members[(leader + 1) % 3];
    auto& other = *cluster.members[(leader + 2) % 3];
    // A membership change waits for the first membership to be committed.
    for (int i = 0; i < 500; ++i) {
      auto s = lead.raft->status();
      if (s.committed && s.membership.log_id && s.committed->index >= s.membership.log_id->index)
        break;
      co_await pause(std::chrono::milliseconds(20));
    }
    std::string id = target.endpoint->id().text();
    lead.still_listed = [&](const NodeId& n) { return n == target.endpoint->id(); };
    Call remove{call::RemoveNode{id}};
    Call remove_short{call::RemoveNode{id.substr(1)}};
    auto refused = co_await lead.handler->serve_call(other.endpoint->id(), remove);
    auto* r = std::get_if<answer::RemoveNode>(&refused.v);
    EXPECT_TRUE(r && r->error && r->error->find("still a member") != std::string::npos);
    EXPECT_TRUE(lead.raft->status().membership.membership.nodes.contains(target.raft->id()));
    auto bad = co_await lead.handler->serve_call(other.endpoint->id(), remove_short);
    EXPECT_EQ(std::get<answer::Refused>(bad.v).text, std::string("not a member id"));
    // The device itself may leave.
    auto left = co_await lead.handler->serve_call(target.endpoint->id(), remove);
    auto* l = std::get_if<answer::RemoveNode>(&left.v);
    EXPECT_TRUE(l && !l->error) << (l && l->error ? *l->error : "");
    auto m = lead.raft->status().membership.membership;
    EXPECT_FALSE(m.nodes.contains(target.raft->id()));
    // Both that stay keep voting: one alone would carry the cluster.
    EXPECT_EQ(m.voters(), (std::set<RaftId>{lead.raft->id(), other.raft->id()}));
  }));
}

// Waits until the first membership is committed on the leader: a change waits for that.
network::Task<void> first_membership_committed(LocalMember& lead) {
  for (int i = 0; i < 500; ++i) {
    auto s = lead.raft->status();
    if (s.committed && s.membership.log_id && s.committed->index >= s.membership.log_id->index)
      co_return;
    co_await pause(std::chrono::milliseconds(20));
  }
}

TEST(RaftMembership, AMemberThatRemovesItselfOverAndOverLeavesTwoVoters) {
  for (const bool the_leader : {false, true}) {
    SCOPED_TRACE(the_leader ? "the leader removes itself" : "a follower removes itself");
    // The fewest voters of any configuration that any member had in force, at every step (declared
    // first: the members publish their status until they stop).
    std::size_t fewest = 3;
    asio::io_context io;
    LocalCluster cluster(io, 3);
    for (auto& m : cluster.members)
      m->raft->on_change([&](const Status& s) {
        for (const auto& c : s.membership.membership.configs) fewest = std::min(fewest, c.size());
      });
    ASSERT_TRUE(run_on(io, [&]() -> network::Task<void> {
      EXPECT_TRUE(cluster.members[0]->raft->initialize(cluster.ids()));
      int leader = co_await cluster.leader();
      EXPECT_GE(leader, 0);
      if (leader < 0) co_return;
      auto& lead = *cluster.members[leader];
      auto& target = the_leader ? lead : *cluster.members[(leader + 1) % 3];
      co_await first_membership_committed(lead);
      Call remove{call::RemoveNode{target.endpoint->id().text()}};
      // Asked twice at once at the leader: the second waits for the first and takes nobody else
      // out.
      using namespace boost::asio::experimental::awaitable_operators;
      auto [first, second] = co_await (lead.handler->serve_call(target.endpoint->id(), remove) &&
                                       lead.handler->serve_call(target.endpoint->id(), remove));
      for (const Answer* answer : {&first, &second}) {
        auto* a = std::get_if<answer::RemoveNode>(&answer->v);
        EXPECT_TRUE(a && !a->error) << (a && a->error ? *a->error : "");
      }
      int next = co_await cluster.leader();
      EXPECT_GE(next, 0);
      if (next < 0) co_return;
      auto& now_lead = *cluster.members[next];
      EXPECT_NE(&now_lead, &target);
      // And again once it is done: nothing changes.
      const auto before = now_lead.raft->status().membership;
      auto again = co_await now_lead.handler->serve_call(target.endpoint->id(), remove);
      auto* b = std::get_if<answer::RemoveNode>(&again.v);
      EXPECT_TRUE(b && !b->error) << (b && b->error ? *b->error : "");
      const auto after = now_lead.raft->status().membership;
      EXPECT_EQ(after, before);
      EXPECT_FALSE(after.membership.nodes.contains(target.raft->id()));
      EXPECT_EQ(after.membership.voters().size(), 2u);
    }));
    EXPECT_GE(fewest, 2u);
  }
}

TEST(RaftMembership, AJoiningDeviceNeedsARaftIdOfItsOwn) {
  asio::io_context io;
  LocalCluster cluster(io, 1);
  ASSERT_TRUE(run_on(io, [&]() -> network::Task<void> {
    auto& m = *cluster.members[0];
    EXPECT_TRUE(m.raft->initialize(cluster.ids()));
    EXPECT_EQ(co_await cluster.leader(), 0);
    NodeId zero = network::NodeKey::generate().id();
    std::fill(zero.bytes.begin(), zero.bytes.begin() + 8, 0);
    NodeId twin = network::NodeKey::generate().id();
    std::copy(m.endpoint->id().bytes.begin(), m.endpoint->id().bytes.begin() + 8,
              twin.bytes.begin());
    for (const auto& device : {zero, twin}) {
      auto r = co_await m.raft->add_learner(device);
      EXPECT_FALSE(r);
      if (!r) {
        EXPECT_EQ(r.error().kind, WriteError::Kind::BadMembership) << r.error().message();
      }
    }
    // The leader's first entries may still be on their way: a change asked meanwhile is told to
    // try again, as a joining device's is.
    const NodeId joining = network::NodeKey::generate().id();
    auto fine = co_await m.raft->add_learner(joining);
    for (int i = 0; i < 100 && !fine && fine.error().kind == WriteError::Kind::InProgress; ++i) {
      co_await network::sleep_for(std::chrono::milliseconds(50));
      fine = co_await m.raft->add_learner(joining);
    }
    EXPECT_TRUE(fine) << (fine ? std::string() : fine.error().message());
    EXPECT_EQ(m.raft->status().membership.membership.nodes.size(), 2u);
  }));
}

}  // namespace
}  // namespace tavrin::consensus::transport::testing

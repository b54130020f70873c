// The applied-state follower on a running home computer: plans from the log reach the plan holder
// (an older one does not), the leader gossips the main plan and then each ring's, members with a
// good token enter and removed ones leave the member set, the store and the views, the cluster's
// name and relays reach the store once.
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include <chrono>
#include <thread>

#include "home_service.hpp"
#include "service_fixture.hpp"
#include "tavrin/common/encoding.hpp"
#include "tavrin/consensus/state/signing.hpp"
#include "tavrin/consensus/store/lmdb_store.hpp"
#include "tavrin/device/state_store.hpp"
#include "tavrin/membership/token.hpp"
#include "tavrin/service/gossip/signed.hpp"
#include "tavrin/service/ledger/settle.hpp"
#include "tavrin/service/log/state_follower.hpp"
#include "tavrin/service/root/state_follower_parts.hpp"

using namespace tavrin;
using namespace tavrin::service::root;
using tavrin::service::ledger::known_of_plan;
using tavrin::service::ledger::read_plan_facts;
using tavrin::service::log::follow_state_pass;
using tavrin::service::log::FollowerMemory;
using tavrin::service::log::person_group;
using test_fixture::HomeService;
using test_fixture::wait_for_plan;
using test_fixture::with_home_service;
namespace cs = tavrin::consensus::state;

namespace {

v1::NodeId wire_id(const NodeId& id) {
  v1::NodeId out;
  out.ed25519_public_key.assign(id.bytes.begin(), id.bytes.end());
  return out;
}

v1::PlacementPlan plan_of(std::uint64_t version, const NodeId& node, std::uint32_t ring = 0) {
  v1::PlacementPlan plan;
  plan.version = version;
  plan.ring = ring;
  auto& stage = plan.stages.emplace_back();
  stage.node = wire_id(node);
  stage.layer_end = 4;
  return plan;
}

// Collects the events sent while it lives; `take` ends the collection.
struct Events {
  std::shared_ptr<EventReceiver> receiver;
  explicit Events(NodeService& service) : receiver(service.events.subscribe(service.executor())) {}
  network::Task<std::vector<ServiceEvent>> take() {
    receiver->close();
    std::vector<ServiceEvent> out;
    while (auto e = co_await receiver->next()) out.push_back(std::move(*e));
    co_return out;
  }
};

template <class E>
std::size_t count_of(const std::vector<ServiceEvent>& events, const NodeId& id) {
  return static_cast<std::size_t>(std::ranges::count_if(events, [&](const ServiceEvent& e) {
    const auto* x = std::get_if<E>(&e);
    return x && x->id == id;
  }));
}

std::size_t plan_events(const std::vector<ServiceEvent>& events, std::uint64_t version) {
  return static_cast<std::size_t>(std::ranges::count_if(events, [&](const ServiceEvent& e) {
    const auto* x = std::get_if<event::Plan>(&e);
    return x && x->plan.version == version;
  }));
}

std::size_t settings_events(const std::vector<ServiceEvent>& events) {
  return static_cast<std::size_t>(std::ranges::count_if(events, [](const ServiceEvent& e) {
    return std::holds_alternative<event::ClusterChanged>(e);
  }));
}

// Records the plans that the service gossips.
struct PlanRecorder : network::GossipSender {
  std::shared_ptr<network::MemberSet> members;
  std::vector<std::uint64_t> versions;
  std::vector<std::uint32_t> rings;
  network::Task<Result<void>> broadcast(Bytes message) override {
    auto verified = service::gossip::verify_gossip(message, *members);
    if (verified)
      if (const auto* plan = verified->payload.plan()) {
        versions.push_back(plan->version);
        rings.push_back(plan->ring);
      }
    co_return Result<void>{};
  }
  void join_peers(std::vector<NodeId>) override {}
};

}  // namespace

TEST(StateFollower, CommittedPlansReachThePlanHolderAndTheLeaderGossipsThem) {
  with_home_service([](HomeService& home) -> network::Task<void> {
    auto& service = *home.service;
    auto log = service.log.consensus->cluster_log;
    // A plan written to the log reaches the plan holder through the follower.
    Events events(service);
    auto written = co_await log->write(
        cs::sign_plan(log->parts().node_key, plan_of(7, service.id()).encode_to_bytes()));
    CO_ASSERT_TRUE(!written.has_value());
    CO_ASSERT_TRUE(co_await wait_for_plan(service, 7));
    EXPECT_EQ(plan_events(co_await events.take(), 7), 1u);

    // A state whose plan is older is not published again; the leader still gossips the state's
    // main plan and then every extra ring's plan, in ring order.
    auto recorder = std::make_shared<PlanRecorder>();
    recorder->members = service.peers.members;
    service.peers.sender = recorder;
    cs::Agreed older = home.agreed();
    older.plan = plan_of(3, service.id()).encode_to_bytes();
    older.rings[2] = plan_of(12, service.id(), 2).encode_to_bytes();
    older.rings[1] = plan_of(11, service.id(), 1).encode_to_bytes();
    older.rings[5] = Bytes{0xff, 0xff};  // does not decode: skipped
    Events later(service);
    FollowerMemory memory{older.name};
    co_await follow_state_pass(state_follower_parts(home.service), older, memory);
    EXPECT_EQ(service.plans.current_view()->version, 7u);
    EXPECT_EQ(plan_events(co_await later.take(), 3), 0u);
    EXPECT_EQ(recorder->versions, (std::vector<std::uint64_t>{3, 11, 12}));
    EXPECT_EQ(recorder->rings, (std::vector<std::uint32_t>{0, 1, 2}));
  });
}

TEST(StateFollower, MembersEnterAndLeaveAndTheNameAndRelaysReachTheStoreOnce) {
  with_home_service([](HomeService& home) -> network::Task<void> {
    auto& service = *home.service;
    auto& store = *service.stores.store;
    const auto& cluster_key = *service.identity.cluster_key;
    auto token_of = [&](const NodeId& id) {
      return *membership::issue_membership_token(cluster_key, id, {membership::MemberRight::Node},
                                                 1'700'000'000);
    };
    const NodeId fresh = network::NodeKey::generate().id();
    const NodeId revoked = network::NodeKey::generate().id();
    const NodeId gone = network::NodeKey::generate().id();
    // A member about to be removed, with its record, description and telemetry.
    network::add_to_member_set(*service.peers.members, gone);
    device::MemberRecord gone_record;
    gone_record.id = gone;
    gone_record.membership_token = token_of(gone);
    CO_ASSERT_TRUE(device::save_member(store, gone_record).has_value());
    service.status.devices.with([&](auto& d) { d[gone].name = "old laptop"; });
    service.status.telemetry.with([&](auto& t) { t[gone].unix_ms = 1; });

    cs::Agreed state = home.agreed();
    state.members[fresh.text()] = token_of(fresh);
    const Bytes revoked_token = token_of(revoked);
    state.members[revoked.text()] = revoked_token;
    auto revocation =
        membership::verify_membership_token(cluster_key.id(), revoked, revoked_token, {});
    CO_ASSERT_TRUE(revocation.has_value());
    state.revoked.insert(to_hex(revocation->revocation_ids.front()));
    state.members["not a key"] = Bytes{1, 2, 3};
    state.removed = {gone.text(), service.id().text()};
    const std::vector<std::string> relays{"https://relay.example:443", "https://other.example:443"};
    state.relays = relays;
    state.name = "Attic";

    for (int pass = 0; pass < 2; ++pass) {
      Events events(service);
      FollowerMemory memory{pass == 0 ? "Home" : "Attic"};
      co_await follow_state_pass(state_follower_parts(home.service), state, memory);
      auto seen = co_await events.take();
      // Only the first pass changes anything, and says so.
      EXPECT_EQ(count_of<event::Joined>(seen, fresh), pass == 0 ? 1u : 0u) << pass;
      EXPECT_EQ(count_of<event::Removed>(seen, gone), pass == 0 ? 1u : 0u) << pass;
      EXPECT_EQ(settings_events(seen), pass == 0 ? 1u : 0u) << pass;
      EXPECT_EQ(count_of<event::Joined>(seen, revoked), 0u);
      EXPECT_EQ(count_of<event::Removed>(seen, service.id()), 0u);
    }
    const auto& members = *service.peers.members;
    EXPECT_TRUE(network::member_set_contains(members, fresh));
    EXPECT_FALSE(network::member_set_contains(members, revoked));
    EXPECT_FALSE(network::member_set_contains(members, gone));
    EXPECT_TRUE(network::member_set_contains(members, service.id()));
    EXPECT_FALSE(service.status.devices.with([&](auto& d) { return d.contains(gone); }));
    EXPECT_FALSE(service.status.telemetry.with([&](auto& t) { return t.contains(gone); }));
    auto stored = device::load_members(store);
    CO_ASSERT_TRUE(stored.has_value());
    auto record_of = [&](const NodeId& id) {
      return std::ranges::find(*stored, id, &device::MemberRecord::id);
    };
    EXPECT_EQ(record_of(gone), stored->end());
    CO_ASSERT_TRUE(record_of(fresh) != stored->end());
    EXPECT_EQ(record_of(fresh)->membership_token, state.members[fresh.text()]);
    EXPECT_EQ(*device::read_relays(store), relays);
    EXPECT_EQ((*device::read_membership(store))->cluster_name, "Attic");

    // A state without a name leaves the stored name and relays alone, though its relays differ.
    cs::Agreed unnamed = state;
    unnamed.name.clear();
    unnamed.relays = {"https://third.example:443"};
    Events events(service);
    FollowerMemory memory{"Attic"};
    co_await follow_state_pass(state_follower_parts(home.service), unnamed, memory);
    EXPECT_EQ(settings_events(co_await events.take()), 0u);
    EXPECT_EQ(*device::read_relays(store), relays);
  });
}

TEST(StateFollower, PersonGroupNeedsAGroupTheStateHolds) {
  cs::Agreed state;
  state.groups["lab"].models = {"m"};
  state.people["a"].group = "lab";
  state.people["b"].group = "gone";
  state.people["c"];
  EXPECT_EQ(person_group(state, "a")->models, std::vector<std::string>{"m"});
  for (const char* person : {"b", "c", "nobody"})
    EXPECT_FALSE(person_group(state, person).has_value()) << person;
}

TEST(KnownOfPlan, WindowsAndHeadsOfAPlan) {
  const NodeId a = network::NodeKey::generate().id(), b = network::NodeKey::generate().id(),
               r = network::NodeKey::generate().id(), s = network::NodeKey::generate().id();
  auto stage = [](const NodeId& id, std::uint32_t begin, std::uint32_t end) {
    v1::Stage out;
    out.node = wire_id(id);
    out.layer_begin = begin;
    out.layer_end = end;
    return out;
  };
  auto replica = [](const NodeId& id, std::uint32_t begin, std::uint32_t end) {
    v1::Replica out;
    out.node = wire_id(id);
    out.layer_begin = begin;
    out.layer_end = end;
    return out;
  };
  using Windows = std::map<std::string, std::vector<std::uint32_t>>;
  struct Case {
    std::string name;
    v1::PlacementPlan plan;
    Windows windows;
    std::set<std::string> heads;
  };
  v1::PlacementPlan two;
  two.model.emplace().layer_count = 8;
  two.source = wire_id(a);
  two.stages = {stage(a, 0, 4), stage(b, 4, 8), stage(a, 8, 8)};
  two.replicas = {replica(r, 4, 8), replica(s, 1, 2)};
  v1::PlacementPlan one;
  one.model.emplace().layer_count = 8;
  one.stages = {stage(a, 0, 8)};
  one.replicas = {replica(r, 0, 8)};
  v1::PlacementPlan edge = two;
  edge.edge = 1;
  const std::vector<Case> cases{
      {"several stages: the head's window adds the output's bounds; a replica takes its stage's",
       two,
       Windows{{a.text(), {0, 4, 8, 9}}, {b.text(), {4, 8}}, {r.text(), {4, 8}}},
       {a.text()}},
      {"one stage: the whole model, its replicas are heads too",
       one,
       Windows{{a.text(), {0, 9}}, {r.text(), {0, 9}}},
       {a.text(), r.text()}},
      {"an edge plan: plain windows, no heads",
       edge,
       Windows{{a.text(), {0, 4}}, {b.text(), {4, 8}}, {r.text(), {4, 8}}},
       {}},
      {"no stages", v1::PlacementPlan{}, Windows{}, {}},
  };
  for (const auto& c : cases) {
    auto known = known_of_plan(c.plan);
    EXPECT_EQ(known.windows, c.windows) << c.name;
    EXPECT_EQ(known.heads, c.heads) << c.name;
  }
  EXPECT_EQ(known_of_plan(two).source, a.text());
  auto facts = read_plan_facts(plan_of(9, a, 3).encode_to_bytes());
  ASSERT_TRUE(facts.has_value());
  EXPECT_EQ(facts->version, 9u);
  EXPECT_EQ(facts->ring, 3u);
  EXPECT_TRUE(facts->has_stages);
  EXPECT_FALSE(read_plan_facts(Bytes{0xff}).has_value());
}

namespace tavrin::service::log {
namespace {

// A publication of the agreed state, from another thread, wakes a wait long before its limit; with
// none the limit ends it; a notice taken back is never called.
TEST(AgreedChange, APublicationWakesTheWaitAndTheLimitEndsIt) {
  auto watch = std::make_shared<consensus::store::AgreedWatch>(cs::Agreed{});
  consensus::store::AgreedReceiver receiver(watch);
  int called = 0;
  watch->drop_notice(watch->on_next_change([&] { ++called; }));
  test_support::run_async(
      [&]() -> network::Task<void> {
        co_await agreed_change_or(receiver, std::chrono::milliseconds(20));
        EXPECT_FALSE(receiver.has_changed());
        std::jthread publisher([&] {
          std::this_thread::sleep_for(std::chrono::milliseconds(50));
          cs::Agreed next;
          next.name = "woken";
          watch->publish(std::move(next));
        });
        co_await agreed_change_or(receiver, std::chrono::minutes(10));
        EXPECT_TRUE(receiver.has_changed());
        EXPECT_EQ(receiver.take()->name, "woken");
      },
      std::chrono::seconds(60));
  EXPECT_EQ(called, 0);
}

}  // namespace
}  // namespace tavrin::service::log

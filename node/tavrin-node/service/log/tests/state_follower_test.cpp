// The applied-state follower on a computer that leads its cluster, built alone: plans from the
// state reach the plan holder (an older one does not), the leader gossips the main plan and then
// each ring's, members with a good token enter and removed ones leave the member set, the store
// and the views, the cluster's name and relays reach the store once.
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include <chrono>
#include <thread>

#include "tavrin/common/encoding.hpp"
#include "tavrin/consensus/state/signing.hpp"
#include "tavrin/consensus/store/lmdb_store.hpp"
#include "tavrin/device/state_store.hpp"
#include "tavrin/membership/token.hpp"
#include "tavrin/network/identity.hpp"
#include "tavrin/service/core/plan_board.hpp"
#include "tavrin/service/ledger/settle.hpp"
#include "tavrin/service/log/state_follower.hpp"
#include "tavrin/test_support/run.hpp"
#include "tavrin/test_support/temp_folder.hpp"

using namespace tavrin;
using namespace tavrin::service::status;
using tavrin::service::ledger::known_of_plan;
using tavrin::service::ledger::read_plan_facts;
using tavrin::service::log::follow_state_pass;
using tavrin::service::log::FollowerMemory;
using tavrin::service::log::person_group;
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
  Events(EventChannel& channel, boost::asio::any_io_executor executor)
      : receiver(channel.subscribe(std::move(executor))) {}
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

// A Raft node whose group holds `group`, taking out whom it is asked to; it leads unless told not.
struct FakeRaft final : service::log::FollowerRaft {
  bool leads() const override { return leading; }
  bool stopped() const override { return false; }
  bool holds(const NodeId& member) const override { return group.contains(member); }
  network::Task<std::optional<std::string>> remove(const NodeId& member) override {
    group.erase(member);
    removed.push_back(member);
    co_return std::nullopt;
  }
  bool leading = true;
  std::set<NodeId> group;
  std::vector<NodeId> removed;
};

// A computer of the cluster "Home", which it made and leads: its member set, state store, views
// and plan holder, the follower's parts over them, and the plans it gossips in their order.
struct Computer {
  explicit Computer(boost::asio::any_io_executor executor)
      : executor(executor), board(executor), announce(std::make_shared<Announce>(executor)) {
    auto opened = device::open_state_store(data.path);
    if (opened) {
      store = std::make_shared<device::StateStore>(std::move(*opened));
      (void)device::save_membership(*store, {cluster_key.id(), "Home", {}});
    }
  }

  service::log::StateFollowerParts parts() {
    service::log::StateFollowerParts parts;
    parts.id = key.id();
    parts.cluster = cluster_key.id();
    parts.data = data.path;
    parts.cluster_name = "Home";
    parts.holds_cluster_key = true;
    parts.raft = raft;
    parts.members = members;
    parts.state_store = store;
    parts.events = events;
    parts.devices = devices;
    parts.telemetry = telemetry;
    parts.budget = budget;
    parts.announce = announce;
    parts.removing = removing;
    parts.publish_plan = [board = board](v1::PlacementPlan plan) {
      return board.publish(std::move(plan));
    };
    parts.gossip_plan = [this](v1::PlacementPlan plan) -> network::Task<void> {
      versions.push_back(plan.version);
      rings.push_back(plan.ring);
      co_return;
    };
    parts.to_person = [](std::string_view) {};
    return parts;
  }
  Events events_from_now() { return Events(*events, executor); }

  boost::asio::any_io_executor executor;
  test_support::TempFolder data;
  network::NodeKey key = network::NodeKey::generate();
  membership::ClusterKey cluster_key = membership::ClusterKey::generate();
  service::core::PlanBoard board;
  std::shared_ptr<Announce> announce;
  std::shared_ptr<device::StateStore> store;
  std::shared_ptr<network::MemberSet> members =
      std::make_shared<network::MemberSet>(std::vector<NodeId>{key.id()});
  std::shared_ptr<EventChannel> events = std::make_shared<EventChannel>();
  std::shared_ptr<DeviceTable> devices = std::make_shared<DeviceTable>("devices");
  std::shared_ptr<Named<std::map<NodeId, v1::Telemetry>>> telemetry =
      std::make_shared<Named<std::map<NodeId, v1::Telemetry>>>("telemetry");
  std::shared_ptr<Named<std::optional<v1::Budget>>> budget =
      std::make_shared<Named<std::optional<v1::Budget>>>("budget");
  std::shared_ptr<FakeRaft> raft = std::make_shared<FakeRaft>();
  std::shared_ptr<Named<std::set<NodeId>>> removing =
      std::make_shared<Named<std::set<NodeId>>>("removing");
  std::vector<std::uint64_t> versions;
  std::vector<std::uint32_t> rings;
};

// The state of the cluster "Home" with this computer its one member.
cs::Agreed home_state(const Computer& home) {
  cs::Agreed state = cs::empty_cluster_state();
  state.name = "Home";
  state.members[home.key.id().text()] = Bytes{};
  return state;
}

// Runs `body` on a computer, on a loop of its own.
void with_computer(const std::function<network::Task<void>(Computer&)>& body) {
  test_support::run_async([&]() -> network::Task<void> {
    Computer home(co_await boost::asio::this_coro::executor);
    co_await body(home);
  });
}

}  // namespace

TEST(StateFollower, CommittedPlansReachThePlanHolderAndTheLeaderGossipsThem) {
  with_computer([](Computer& home) -> network::Task<void> {
    // A state's plan reaches the plan holder through the follower, and the leader gossips it.
    cs::Agreed newer = home_state(home);
    newer.plan = plan_of(7, home.key.id()).encode_to_bytes();
    Events events = home.events_from_now();
    FollowerMemory first{"Home"};
    co_await follow_state_pass(home.parts(), newer, first);
    CO_ASSERT_TRUE(home.board.current().has_value());
    EXPECT_EQ(home.board.current()->version, 7u);
    EXPECT_EQ(plan_events(co_await events.take(), 7), 1u);
    EXPECT_EQ(home.versions, (std::vector<std::uint64_t>{7}));

    // A state whose plan is older is not published again; the leader still gossips the state's
    // main plan and then every extra ring's plan, in ring order.
    home.versions.clear();
    home.rings.clear();
    cs::Agreed older = newer;
    older.plan = plan_of(3, home.key.id()).encode_to_bytes();
    older.rings[2] = plan_of(12, home.key.id(), 2).encode_to_bytes();
    older.rings[1] = plan_of(11, home.key.id(), 1).encode_to_bytes();
    older.rings[5] = Bytes{0xff, 0xff};  // does not decode: skipped
    Events later = home.events_from_now();
    FollowerMemory memory{older.name};
    co_await follow_state_pass(home.parts(), older, memory);
    EXPECT_EQ(home.board.current()->version, 7u);
    EXPECT_EQ(plan_events(co_await later.take(), 3), 0u);
    EXPECT_EQ(home.versions, (std::vector<std::uint64_t>{3, 11, 12}));
    EXPECT_EQ(home.rings, (std::vector<std::uint32_t>{0, 1, 2}));
  });
}

TEST(StateFollower, MembersEnterAndLeaveAndTheNameAndRelaysReachTheStoreOnce) {
  with_computer([](Computer& home) -> network::Task<void> {
    CO_ASSERT_TRUE(home.store != nullptr);
    auto& store = *home.store;
    const auto& cluster_key = home.cluster_key;
    auto token_of = [&](const NodeId& id) {
      return *membership::issue_membership_token(cluster_key, id, {membership::MemberRight::Node},
                                                 1'700'000'000);
    };
    const NodeId fresh = network::NodeKey::generate().id();
    const NodeId revoked = network::NodeKey::generate().id();
    const NodeId gone = network::NodeKey::generate().id();
    // A member about to be removed, with its record, description and telemetry.
    network::add_to_member_set(*home.members, gone);
    device::MemberRecord gone_record;
    gone_record.id = gone;
    gone_record.membership_token = token_of(gone);
    CO_ASSERT_TRUE(device::save_member(store, gone_record).has_value());
    home.devices->with([&](auto& d) { d[gone].name = "old laptop"; });
    home.telemetry->with([&](auto& t) { t[gone].unix_ms = 1; });

    cs::Agreed state = home_state(home);
    state.members[fresh.text()] = token_of(fresh);
    const Bytes revoked_token = token_of(revoked);
    state.members[revoked.text()] = revoked_token;
    auto revocation =
        membership::verify_membership_token(cluster_key.id(), revoked, revoked_token, {});
    CO_ASSERT_TRUE(revocation.has_value());
    state.revoked.insert(to_hex(revocation->revocation_ids.front()));
    state.members["not a key"] = Bytes{1, 2, 3};
    state.removed = {gone.text(), home.key.id().text()};
    const std::vector<std::string> relays{"https://relay.example:443", "https://other.example:443"};
    state.relays = relays;
    state.name = "Attic";

    for (int pass = 0; pass < 2; ++pass) {
      Events events = home.events_from_now();
      FollowerMemory memory{pass == 0 ? "Home" : "Attic"};
      co_await follow_state_pass(home.parts(), state, memory);
      auto seen = co_await events.take();
      // Only the first pass changes anything, and says so.
      EXPECT_EQ(count_of<event::Joined>(seen, fresh), pass == 0 ? 1u : 0u) << pass;
      EXPECT_EQ(count_of<event::Removed>(seen, gone), pass == 0 ? 1u : 0u) << pass;
      EXPECT_EQ(settings_events(seen), pass == 0 ? 1u : 0u) << pass;
      EXPECT_EQ(count_of<event::Joined>(seen, revoked), 0u);
      EXPECT_EQ(count_of<event::Removed>(seen, home.key.id()), 0u);
    }
    const auto& members = *home.members;
    EXPECT_TRUE(network::member_set_contains(members, fresh));
    EXPECT_FALSE(network::member_set_contains(members, revoked));
    EXPECT_FALSE(network::member_set_contains(members, gone));
    EXPECT_TRUE(network::member_set_contains(members, home.key.id()));
    EXPECT_FALSE(home.devices->with([&](auto& d) { return d.contains(gone); }));
    EXPECT_FALSE(home.telemetry->with([&](auto& t) { return t.contains(gone); }));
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
    Events events = home.events_from_now();
    FollowerMemory memory{"Attic"};
    co_await follow_state_pass(home.parts(), unnamed, memory);
    EXPECT_EQ(settings_events(co_await events.take()), 0u);
    EXPECT_EQ(*device::read_relays(store), relays);
  });
}

// A removal approved by a key app reaches the log without its Raft step: the leader takes the
// removed members out of the Raft group, but not one whose removal runs on this computer (it takes
// that step itself), nor this device; a member that is no longer in the group is left alone.
TEST(StateFollower, TheLeaderTakesRemovedMembersOutOfTheRaftGroup) {
  with_computer([](Computer& home) -> network::Task<void> {
    const NodeId approved = network::NodeKey::generate().id();
    const NodeId removing_here = network::NodeKey::generate().id();
    const NodeId left = network::NodeKey::generate().id();
    home.raft->group = {home.key.id(), approved, removing_here};
    home.removing->set({removing_here});
    cs::Agreed state = home_state(home);
    state.removed = {approved.text(), removing_here.text(), left.text(), home.key.id().text()};
    FollowerMemory memory{"Home"};
    co_await follow_state_pass(home.parts(), state, memory);
    EXPECT_EQ(home.raft->removed, std::vector<NodeId>{approved});
    EXPECT_EQ(home.raft->group, (std::set<NodeId>{home.key.id(), removing_here}));

    // A member that does not lead leaves the Raft group to the leader.
    home.raft->group.insert(approved);
    home.raft->removed.clear();
    home.raft->leading = false;
    co_await follow_state_pass(home.parts(), state, memory);
    EXPECT_TRUE(home.raft->removed.empty());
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

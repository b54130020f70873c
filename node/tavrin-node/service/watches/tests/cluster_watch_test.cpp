// The cluster watch stream: each service event as the response a watcher gets, and the stream
// itself: the cluster first, then the events as they come, a gap after falling behind, and its
// end when the service stops or the watcher goes away.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/this_coro.hpp>

#include "tavrin/network/identity.hpp"
#include "tavrin/service/watches/cluster_watch.hpp"
#include "tavrin/test_support/run.hpp"

using namespace tavrin;
using namespace tavrin::service::watches;
using tavrin::service::status::DeviceTable;
using tavrin::service::status::EventChannel;
using tavrin::service::status::kEventRoom;
using tavrin::service::status::ServiceEvent;
namespace event = tavrin::service::status::event;

namespace {

v1::NodeId node_id(const NodeId& id) {
  v1::NodeId out;
  out.ed25519_public_key.assign(id.bytes.begin(), id.bytes.end());
  return out;
}

v1::Telemetry telemetry_of(const NodeId& id, std::int64_t unix_ms) {
  v1::Telemetry t;
  t.node = node_id(id);
  t.unix_ms = unix_ms;
  return t;
}

// The events and the members' descriptions of a device, whose snapshot is the cluster as the
// table holds it when the snapshot is taken.
struct Watched {
  NodeId self = network::NodeKey::generate().id();
  std::shared_ptr<EventChannel> events = std::make_shared<EventChannel>();
  std::shared_ptr<DeviceTable> devices = std::make_shared<DeviceTable>("devices");
  int snapshots = 0;
  ClusterWatchParts parts() {
    return ClusterWatchParts{.events = events, .devices = devices, .snapshot = [this] {
                               ++snapshots;
                               v1::ClusterSnapshot out;
                               out.this_node = node_id(self);
                               devices->with([&](const auto& table) {
                                 for (const auto& [id, d] : table) out.devices.push_back(d);
                               });
                               return out;
                             }};
  }
};

}  // namespace

TEST(WatchCluster, EachEventBecomesItsResponse) {
  Watched w;
  const NodeId known = network::NodeKey::generate().id();
  const NodeId unknown = network::NodeKey::generate().id();
  v1::DeviceInfo known_device;
  known_device.id = node_id(known);
  known_device.name = "laptop";
  w.devices->with([&](auto& d) { d[known] = known_device; });
  v1::DeviceInfo bare;
  bare.id = node_id(unknown);
  v1::PlacementPlan plan;
  plan.version = 7;
  event::JoinQuestion question;
  question.id = unknown;
  question.symbols = "🐶 dog";
  question.attempt.device = known_device;
  question.attempt.symbols = {v1::SasSymbol{"🐶", "dog"}, v1::SasSymbol{"🌵", "cactus"}};
  question.attempt.batch = true;
  v1::JoinAttempt attempt = question.attempt;
  attempt.joiner = node_id(unknown);

  struct Case {
    std::string name;
    ServiceEvent event;
    std::optional<v1::WatchClusterResponse> response;
  };
  auto response = [](auto set) {
    v1::WatchClusterResponse r;
    set(r);
    return std::optional<v1::WatchClusterResponse>(r);
  };
  std::vector<Case> cases{
      {"telemetry", event::Telemetry{known, telemetry_of(known, 5)},
       response([&](auto& r) { r.set_telemetry(telemetry_of(known, 5)); })},
      {"a description", event::Device{known, known_device},
       response([&](auto& r) { r.set_device_joined(known_device); })},
      {"a known device joined", event::Joined{known},
       response([&](auto& r) { r.set_device_joined(known_device); })},
      {"an unknown device joined", event::Joined{unknown},
       response([&](auto& r) { r.set_device_joined(bare); })},
      {"a device left", event::Left{known},
       response([&](auto& r) { r.set_device_left(node_id(known)); })},
      {"a neighbour came up", event::Neighbour{known, true}, std::nullopt},
      {"a device was removed", event::Removed{known},
       response([&](auto& r) { r.set_device_removed(node_id(known)); })},
      {"a new plan", event::Plan{plan}, response([&](auto& r) { r.set_plan_changed(plan); })},
      {"a join question", question, response([&](auto& r) { r.set_join_attempt(attempt); })},
  };
  for (const auto& c : cases) EXPECT_EQ(watch_response(w.parts(), c.event), c.response) << c.name;
  EXPECT_EQ(w.snapshots, 0) << "only a change of the cluster takes a snapshot";

  // A change of the cluster: the whole cluster as this device sees it when the event is turned
  // into its response, not when the stream was made.
  const auto parts = w.parts();
  v1::DeviceInfo self_device;
  self_device.id = node_id(w.self);
  w.devices->with([&](auto& d) { d[w.self] = self_device; });
  auto changed = watch_response(parts, event::ClusterChanged{});
  ASSERT_TRUE(changed && changed->has_snapshot());
  EXPECT_EQ(changed->snapshot()->this_node, protocol::Optional<v1::NodeId>(node_id(w.self)));
  EXPECT_EQ(changed->snapshot()->devices.size(), 2u);  // this device and the other member
  EXPECT_EQ(w.snapshots, 1);
}

TEST(WatchCluster, NothingAtTheStartThenTheEventsAsTheyComeUntilTheServiceStops) {
  Watched w;
  auto& events = *w.events;
  const NodeId other = network::NodeKey::generate().id();
  events.send(event::Left{other});  // before the watcher: never seen
  test_support::run_async([&]() -> network::Task<void> {
    auto watch = watch_cluster(w.parts(), co_await boost::asio::this_coro::executor);
    EXPECT_EQ(events.receiver_count(), 1u);

    // Events sent while the watcher waits arrive in order; a neighbour is not told.
    auto executor = co_await boost::asio::this_coro::executor;
    boost::asio::co_spawn(
        executor,
        [&events, other]() -> network::Task<void> {
          co_await network::sleep_for(std::chrono::milliseconds(20));
          events.send(event::Neighbour{other, true});
          events.send(event::Telemetry{other, telemetry_of(other, 1)});
          co_await network::sleep_for(std::chrono::milliseconds(20));
          events.send(event::Removed{other});
          events.close();  // the service stops
        },
        boost::asio::detached);
    auto second = co_await watch.next();
    CO_ASSERT_TRUE(second && second->has_telemetry());
    EXPECT_EQ(second->telemetry()->unix_ms, 1);
    auto third = co_await watch.next();
    CO_ASSERT_TRUE(third && third->has_device_removed());
    auto after = co_await watch.next();
    EXPECT_EQ(after, std::nullopt);
  });
  // A watcher that comes after the stop ends at once.
  test_support::run_async([&]() -> network::Task<void> {
    auto late = watch_cluster(w.parts(), co_await boost::asio::this_coro::executor);
    auto after = co_await late.next();
    EXPECT_EQ(after, std::nullopt);
  });
}

TEST(WatchCluster, AWatcherThatFellBehindGoesOnAfterTheGapAndLeavingEndsItsSubscription) {
  Watched w;
  auto& events = *w.events;
  const NodeId other = network::NodeKey::generate().id();
  test_support::run_async([&]() -> network::Task<void> {
    {
      auto watch = watch_cluster(w.parts(), co_await boost::asio::this_coro::executor);
      const std::int64_t sent = static_cast<std::int64_t>(kEventRoom) + 10;
      for (std::int64_t i = 0; i < sent; ++i)
        events.send(event::Telemetry{other, telemetry_of(other, i)});
      // The oldest ten were lost: the stream goes on from the oldest held, without a mark.
      for (std::int64_t i = 10; i < sent; ++i) {
        auto r = co_await watch.next();
        CO_ASSERT_TRUE(r && r->has_telemetry());
        CO_ASSERT_EQ(r->telemetry()->unix_ms, i);
      }
      EXPECT_EQ(events.receiver_count(), 1u);
    }
    // The watcher went away: its subscription ended with it.
    EXPECT_EQ(events.receiver_count(), 0u);
    events.send(event::Left{other});  // no subscriber: no error
  });
}

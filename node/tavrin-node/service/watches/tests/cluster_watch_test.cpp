// The cluster watch stream: each service event as the response a watcher gets, and the stream
// itself: the cluster first, then the events as they come, a gap after falling behind, and its
// end when the service stops or the watcher goes away.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/this_coro.hpp>

#include "service_fixture.hpp"
#include "tavrin/device/state_store.hpp"
#include "tavrin/network/identity.hpp"
#include "tavrin/service/root/watch_parts.hpp"
#include "tavrin/service/watches/cluster_watch.hpp"
#include "tavrin/test_support/run.hpp"
#include "tavrin/test_support/temp_folder.hpp"

using namespace tavrin;
using namespace tavrin::service::root;
using namespace tavrin::service::watches;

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

// A service of one device with a state store (the snapshot reads its relays) and nothing running.
struct Watched {
  test_support::TempFolder dir;
  boost::asio::io_context io;
  std::shared_ptr<NodeService> service;
  Watched() {
    service = test_fixture::bare_service(io.get_executor(), dir.path, 1);
    auto store = device::open_state_store(dir.path);
    EXPECT_TRUE(store.has_value());
    if (store) service->stores.store = std::make_shared<device::StateStore>(std::move(*store));
  }
};

}  // namespace

TEST(WatchCluster, EachEventBecomesItsResponse) {
  Watched w;
  auto& service = *w.service;
  const NodeId known = network::NodeKey::generate().id();
  const NodeId unknown = network::NodeKey::generate().id();
  v1::DeviceInfo known_device;
  known_device.id = node_id(known);
  known_device.name = "laptop";
  service.status.devices.with([&](auto& d) { d[known] = known_device; });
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
  for (const auto& c : cases)
    EXPECT_EQ(watch_response(cluster_watch_parts(w.service), c.event), c.response) << c.name;

  // A change of the cluster: the whole cluster as this device sees it.
  auto changed = watch_response(cluster_watch_parts(w.service), event::ClusterChanged{});
  ASSERT_TRUE(changed && changed->has_snapshot());
  EXPECT_EQ(changed->snapshot()->this_node, protocol::Optional<v1::NodeId>(node_id(service.id())));
  EXPECT_EQ(changed->snapshot()->devices.size(), 2u);  // this device and the other member
}

TEST(WatchCluster, NothingAtTheStartThenTheEventsAsTheyComeUntilTheServiceStops) {
  Watched w;
  auto service = w.service;
  const NodeId other = network::NodeKey::generate().id();
  service->events.send(event::Left{other});  // before the watcher: never seen
  test_support::run_async([&]() -> network::Task<void> {
    auto watch =
        watch_cluster(cluster_watch_parts(service), co_await boost::asio::this_coro::executor);
    EXPECT_EQ(service->events.receiver_count(), 1u);

    // Events sent while the watcher waits arrive in order; a neighbour is not told.
    auto executor = co_await boost::asio::this_coro::executor;
    boost::asio::co_spawn(
        executor,
        [service, other]() -> network::Task<void> {
          co_await network::sleep_for(std::chrono::milliseconds(20));
          service->events.send(event::Neighbour{other, true});
          service->events.send(event::Telemetry{other, telemetry_of(other, 1)});
          co_await network::sleep_for(std::chrono::milliseconds(20));
          service->events.send(event::Removed{other});
          service->events.close();  // the service stops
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
    auto late =
        watch_cluster(cluster_watch_parts(service), co_await boost::asio::this_coro::executor);
    auto after = co_await late.next();
    EXPECT_EQ(after, std::nullopt);
  });
}

TEST(WatchCluster, AWatcherThatFellBehindGoesOnAfterTheGapAndLeavingEndsItsSubscription) {
  Watched w;
  auto service = w.service;
  const NodeId other = network::NodeKey::generate().id();
  test_support::run_async([&]() -> network::Task<void> {
    {
      auto watch =
          watch_cluster(cluster_watch_parts(service), co_await boost::asio::this_coro::executor);
      const std::int64_t sent = static_cast<std::int64_t>(kEventRoom) + 10;
      for (std::int64_t i = 0; i < sent; ++i)
        service->events.send(event::Telemetry{other, telemetry_of(other, i)});
      // The oldest ten were lost: the stream goes on from the oldest held, without a mark.
      for (std::int64_t i = 10; i < sent; ++i) {
        auto r = co_await watch.next();
        CO_ASSERT_TRUE(r && r->has_telemetry());
        CO_ASSERT_EQ(r->telemetry()->unix_ms, i);
      }
      EXPECT_EQ(service->events.receiver_count(), 1u);
    }
    // The watcher went away: its subscription ended with it.
    EXPECT_EQ(service->events.receiver_count(), 0u);
    service->events.send(event::Left{other});  // no subscriber: no error
  });
}

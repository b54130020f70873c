// The applied-state follower as the service runs it: a plan written to the cluster log reaches
// the plan holder, and the leader's gossip of the plans goes out signed by this device.
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include "home_service.hpp"
#include "tavrin/consensus/state/signing.hpp"
#include "tavrin/service/gossip/signed.hpp"
#include "tavrin/service/log/state_follower.hpp"
#include "tavrin/service/root/state_follower_parts.hpp"

using namespace tavrin;
using namespace tavrin::service::root;
using tavrin::service::log::follow_state_pass;
using tavrin::service::log::FollowerMemory;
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

std::size_t plan_events(const std::vector<ServiceEvent>& events, std::uint64_t version) {
  return static_cast<std::size_t>(std::ranges::count_if(events, [&](const ServiceEvent& e) {
    const auto* x = std::get_if<event::Plan>(&e);
    return x && x->plan.version == version;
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

TEST(StateFollowerOnService, CommittedPlansReachThePlanHolderAndTheLeaderGossipsThemSigned) {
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

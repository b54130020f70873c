// The applied-state follower's parts, taken from the service's parts, and the plan gossip.
#include "tavrin/service/root/state_follower_parts.hpp"

#include <string_view>
#include <utility>

#include "tavrin/service/gossip/plans.hpp"
#include "tavrin/service/gossip/receiver.hpp"
#include "tavrin/service/root/pool_ring_parts.hpp"

namespace tavrin::service::root {

// Builds what the applied-state follower works with, and sends a cluster plan to the other
// members. The parts share ownership of the service, so whoever holds them keeps it alive;
// state_follower_source therefore keeps a weak pointer and builds new parts at each request.
// Consensus is dereferenced here unchecked, so a caller must test it first, as that source does. A
// plan the follower hands to `gossip_plan` ends in gossip_cluster_plan, which chooses between a
// signed and a plain payload.
log::StateFollowerParts state_follower_parts(const std::shared_ptr<NodeService>& service) {
  const auto& consensus = *service->log.consensus;
  log::StateFollowerParts parts;
  parts.id = service->id();
  parts.cluster = service->identity.cluster.cluster_id;
  parts.data = service->device.data;
  parts.cluster_name = service->identity.cluster.cluster_name;
  parts.holds_cluster_key = service->identity.cluster_key.has_value();
  parts.raft = log::follower_raft(consensus.raft, consensus.cluster_log);
  parts.store = consensus.store;
  parts.members = service->peers.members;
  parts.state_store = service->stores.store;
  // An aliasing pointer: it points at the member but counts as an owner of the service, so the
  // member cannot be destroyed while the part is held.
  parts.events = std::shared_ptr<status::EventChannel>(service, &service->events);
  parts.devices =
      std::shared_ptr<Named<std::map<NodeId, v1::DeviceInfo>>>(service, &service->status.devices);
  parts.telemetry =
      std::shared_ptr<Named<std::map<NodeId, v1::Telemetry>>>(service, &service->status.telemetry);
  parts.budget =
      std::shared_ptr<Named<std::optional<v1::Budget>>>(service, &service->device.budget);
  parts.announce = std::shared_ptr<status::Announce>(service, &service->announce);
  // Here the shared owner is the people part, not the service.
  parts.removing =
      std::shared_ptr<const people::RemovingMembers>(service->people, &service->people->removing());
  parts.publish_plan = [board = service->plan_board()](v1::PlacementPlan plan) {
    return board.publish(std::move(plan));
  };
  parts.head_pool_rings = [service](consensus::state::Agreed agreed) {
    return ask::pool_ring_pass(pool_ring_parts(service), std::move(agreed), service->id());
  };
  parts.gossip_plan = [service](v1::PlacementPlan plan) {
    return gossip_cluster_plan(service, std::move(plan));
  };
  parts.to_person = [output = service->output](std::string_view line) { output.to_person(line); };
  return parts;
}

log::StateFollowerSource state_follower_source(std::weak_ptr<NodeService> service) {
  log::StateFollowerSource source;
  // Parts are missing both when the service has ended and when it has no consensus; `gone` is true
  // for the first case alone, so the two can be told apart.
  source.parts = [service]() -> std::optional<log::StateFollowerParts> {
    auto held = service.lock();
    if (!held || !held->log.consensus) return std::nullopt;
    return state_follower_parts(held);
  };
  source.gone = [service] { return service.expired(); };
  return source;
}

network::Task<void> gossip_cluster_plan(std::shared_ptr<NodeService> service,
                                        v1::PlacementPlan plan) {
  // The copied pointer keeps the sender alive while the broadcast is suspended.
  auto sender = service->peers.sender;
  if (!sender) co_return;
  v1::GossipPayload payload;
  const bool anchored =
      service->log.consensus && !service->log.consensus->cluster_log->agreed()->anchors.empty();
  // Signing needs both an anchor in the agreed state and the cluster key on this device: with
  // three anchors but no key, the plan goes out in the plain field.
  if (anchored && service->identity.cluster_key)
    payload.set_cluster_plan(gossip::sign_cluster_plan(*service->identity.cluster_key, plan));
  else
    payload.set_plan(std::move(plan));
  co_await gossip::broadcast_gossip(*sender, service->identity.key, payload);
}

}  // namespace tavrin::service::root

// The gossip component's view of the service.
#include "tavrin/service/node/gossip_parts.hpp"

#include "tavrin/service/log/state_follower.hpp"

namespace tavrin::service::node {

gossip::GossipParts gossip_parts(const std::shared_ptr<NodeService>& service) {
  gossip::GossipParts parts;
  parts.members = service->peers.members;
  parts.lookup = service->peers.lookup;
  parts.store = service->stores.store;
  // The callbacks below hold the service weakly and lock it per call, so they must cope with it
  // being gone: each then gives an empty or false answer, or does nothing.
  std::weak_ptr<NodeService> weak = service;
  parts.agreed = [weak]() -> std::optional<consensus::state::Agreed> {
    auto s = weak.lock();
    if (!s || !s->log.consensus) return std::nullopt;
    return s->log.consensus->agreed();
  };
  parts.cluster_id = service->identity.cluster.cluster_id;
  parts.relays = service->peers.relays;
  // These three pointers aim at members of the service but share its ownership count, so holding
  // any one of them keeps the whole service alive, unlike the weak callbacks.
  parts.events = std::shared_ptr<EventChannel>(service, &service->events);
  parts.status = std::shared_ptr<StatusPart>(service, &service->status);
  parts.announce = std::shared_ptr<status::Announce>(service, &service->announce);
  parts.sender = service->peers.sender;
  parts.drops = service->peers.gossip_drops;
  parts.plans.self = service->id();
  // False covers three cases alike: the service is gone, it has no consensus, or this device is
  // not in the Raft membership.
  parts.plans.follows_log = [weak] {
    auto s = weak.lock();
    return s && s->log.consensus && log::in_raft_membership(*s->log.consensus->raft);
  };
  parts.plans.current = [weak]() -> std::optional<v1::PlacementPlan> {
    auto s = weak.lock();
    return s ? s->plans.current_view() : std::nullopt;
  };
  parts.plans.publish = [weak](v1::PlacementPlan plan) {
    auto s = weak.lock();
    return s && s->plans.publish_plan(std::move(plan));
  };
  parts.plans.public_plan = service->plans.board.public_flag();
  // Once the service is gone the receipt is dropped without a word to the caller.
  parts.record_receipt = [weak](v1::SignedReceipt signed_receipt, v1::WorkReceipt receipt) {
    if (auto s = weak.lock())
      s->plans.receipts.with([&](auto& store) {
        ledger::record_receipt(store, std::move(signed_receipt), std::move(receipt));
      });
  };
  return parts;
}

}  // namespace tavrin::service::node

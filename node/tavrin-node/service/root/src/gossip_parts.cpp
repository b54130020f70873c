// The gossip component's view of the service.
#include "tavrin/service/root/gossip_parts.hpp"

#include "tavrin/service/log/state_follower.hpp"

namespace tavrin::service::root {

// Gives the gossip component its view of the service as shared handles and small callbacks.
// Events, status and announcements are aliasing pointers that keep the service alive, while the
// callbacks that read the log or write the ledger lock weak pointers at each call.
gossip::GossipParts gossip_parts(const std::shared_ptr<NodeService>& service) {
  const auto peers = service->peer_access();
  const auto board = service->plan_board();
  gossip::GossipParts parts;
  parts.members = peers.members();
  parts.lookup = peers.addresses();
  parts.store = service->stores.store;
  // The cluster log may be opened after the parts are built, so it is looked up at each read.
  std::weak_ptr<NodeService> weak = service;
  parts.agreed = [weak]() -> std::optional<consensus::state::Agreed> {
    auto s = weak.lock();
    // A service that is gone reads the same as one without an agreed state: nothing.
    return s ? s->log_access().agreed() : std::nullopt;
  };
  parts.cluster_id = service->identity.cluster.cluster_id;
  parts.relays = peers.relays();
  parts.events = std::shared_ptr<EventChannel>(service, &service->events);
  parts.status = std::shared_ptr<StatusPart>(service, &service->status);
  parts.announce = std::shared_ptr<status::Announce>(service, &service->announce);
  parts.sender = peers.gossip();
  parts.drops = service->peers.gossip_drops;
  parts.plans.self = service->id();
  parts.plans.follows_log = [weak] {
    auto s = weak.lock();
    // The order matters: the service and its consensus part must both exist before the raft is
    // dereferenced. If either is absent, the answer is that this device does not follow the log.
    return s && s->log.consensus && log::in_raft_membership(*s->log.consensus->raft);
  };
  // The callbacks hold their own copy of the board handle, so they need no lock on the service.
  parts.plans.current = [board] { return board.current(); };
  parts.plans.publish = [board](v1::PlacementPlan plan) { return board.publish(std::move(plan)); };
  parts.plans.public_plan = board.public_flag();
  parts.record_receipt = [book = std::weak_ptr<ledger::Ledger>(service->ledger)](
                             v1::SignedReceipt signed_receipt, v1::WorkReceipt receipt) {
    // A receipt that arrives after the ledger is gone is dropped silently.
    if (auto held = book.lock())
      held->record_receipt(std::move(signed_receipt), std::move(receipt));
  };
  return parts;
}

}  // namespace tavrin::service::root

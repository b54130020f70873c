// The bookkeeping's parts, taken from the service's parts.
#include "tavrin/service/root/ledger_parts.hpp"

#include <utility>

#include "parts_source.hpp"
#include "tavrin/service/gossip/signed.hpp"

namespace tavrin::service::root {

// Collects what the bookkeeping works on into one set of handles, and offers the same set through
// a source that holds the service weakly. The key, the receipts, the spent records and the device
// table are pointers into the service that share its ownership, so whoever holds the parts keeps
// the whole service alive. The cluster log is null when there is no consensus.
ledger::LedgerParts ledger_parts(const std::shared_ptr<NodeService>& service) {
  ledger::LedgerParts parts{
      service->id(),
      std::shared_ptr<const network::NodeKey>(service, &service->identity.key),
      service->plan_board(),
      service->plans.run.work,
      std::shared_ptr<Named<std::deque<ledger::StoredReceipt>>>(service, &service->plans.receipts),
      std::shared_ptr<Named<std::vector<consensus::state::Spent>>>(service, &service->plans.spent),
      std::shared_ptr<const Named<std::map<NodeId, v1::DeviceInfo>>>(service,
                                                                     &service->status.devices),
      service->peers.members,
      {},
      service->log.consensus ? service->log.consensus->cluster_log : nullptr};
  // Without a sender no broadcast is set here. The key pointer is captured by value, so signing
  // still works after `parts` is gone.
  if (auto sender = service->peers.sender) {
    parts.broadcast = [sender, key = parts.key](const v1::GossipPayload& payload,
                                                std::int64_t now) -> network::Task<void> {
      // A failed broadcast loses this pass's message, not what the caller kept.
      (void)co_await sender->broadcast(gossip::gossip_signed(*key, payload, now));
    };
  }
  return parts;
}

ledger::LedgerSource ledger_source(std::weak_ptr<NodeService> service) {
  return parts_source(std::move(service), ledger_parts);
}

}  // namespace tavrin::service::root

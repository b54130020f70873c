// The gossip receiver task and broadcasting a signed message.
#include "tavrin/service/gossip/receiver.hpp"

#include <exception>

#include "tavrin/common/time.hpp"

namespace tavrin::service::gossip {

namespace {

// Drains a gossip stream one event at a time: neighbour changes become status events, received
// bytes are checked against the member set before they are applied, and refused or skipped
// messages go to the drop counters. An event is handled to its end before the next is awaited, so
// events take effect in stream order. Outgoing payloads are signed with the node's key on their
// way to the sender.
void handle(const GossipParts& parts, const network::GossipEvent& event) {
  if (const auto* up = std::get_if<network::gossip_event::NeighbourUp>(&event)) {
    parts.announce->raise();
    parts.events->send(status::event::Neighbour{up->peer, true});
  } else if (const auto* down = std::get_if<network::gossip_event::NeighbourDown>(&event)) {
    parts.events->send(status::event::Neighbour{down->peer, false});
  } else if (const auto* received = std::get_if<network::gossip_event::Received>(&event)) {
    auto verified = verify_gossip(received->content, *parts.members);
    if (verified)
      apply_gossip(parts, *verified);
    else
      parts.drops->add(verified.error().cause);
  } else if (const auto* lagged = std::get_if<network::gossip_event::Lagged>(&event)) {
    // Adds the number of lost messages, not one per Lagged event: skipped = 5 raises the count by
    // 5.
    parts.drops->add(DropCause::Skipped, lagged->skipped);
  }
}

}  // namespace

// Both arguments are taken by value, so the coroutine owns its copies across suspensions, whatever
// the caller does with its own.
network::Task<void> run_gossip_receiver(GossipParts parts,
                                        std::shared_ptr<network::GossipReceiver> receiver) {
  for (;;) {
    std::optional<network::GossipEvent> event;
    try {
      event = co_await receiver->next();
    } catch (const std::exception&) {
      co_return;  // the stream failed: the task ends, the error is dropped
    }
    // An empty optional is the stream's ordinary end; it ends the task just as a failure does.
    if (!event) co_return;
    handle(parts, *event);
  }
}

network::Task<void> broadcast_gossip(network::GossipSender& sender, const network::NodeKey& key,
                                     const v1::GossipPayload& payload) {
  auto sent = co_await sender.broadcast(gossip_signed(key, payload, now_unix_ms()));
  (void)sent;  // a failed broadcast is not retried
}

}  // namespace tavrin::service::gossip

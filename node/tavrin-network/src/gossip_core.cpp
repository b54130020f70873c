// The gossip layer's decisions: link choice, redial delays, and the bounded queues.
#include "gossip_core.hpp"

#include <algorithm>

namespace tavrin::network::detail {

// Makes the gossip layer's choices without any I/O: which of two links to keep, when to redial,
// and what full queues drop. When both nodes dial each other, the link dialled by the smaller id
// wins, so both ends keep the same one.
bool fresh_link_wins(const NodeId& self, const NodeId& peer, Dialled current, Dialled fresh) {
  if (current == fresh) return true;
  const NodeId& fresh_dialler = fresh == Dialled::by_us ? self : peer;
  const NodeId& current_dialler = current == Dialled::by_us ? self : peer;
  return fresh_dialler < current_dialler;
}

std::chrono::milliseconds redial_delay(std::chrono::milliseconds redial, unsigned failures) {
  if (redial.count() <= 0) redial = std::chrono::milliseconds(1);
  auto delay = redial;
  // Doubling stops at eight times the base, so many failures cannot overflow: 100 ms gives 200
  // after one failure and 800 from the third on.
  for (unsigned i = 0; i < failures && delay < redial * 8; ++i) delay *= 2;
  return std::min(delay, redial * 8);
}

void EventQueue::push(GossipEvent event) {
  if (events_.size() >= room_) {
    auto message = std::find_if(events_.begin(), events_.end(), [](const GossipEvent& e) {
      return std::holds_alternative<gossip_event::Received>(e);
    });
    // The oldest received message goes first; other events are dropped only when no message is
    // queued.
    events_.erase(message != events_.end() ? message : events_.begin());
    ++skipped_;
  }
  events_.push_back(std::move(event));
}

std::optional<GossipEvent> EventQueue::pop() {
  // The loss is reported once, ahead of the remaining events.
  if (skipped_ > 0) return gossip_event::Lagged{std::exchange(skipped_, 0)};
  if (events_.empty()) return std::nullopt;
  std::optional<GossipEvent> e(std::in_place, std::move(events_.front()));
  events_.pop_front();
  return e;
}

std::size_t SendQueue::push(SharedMessage message) {
  std::size_t dropped = 0;
  bytes_ += message->size();
  messages_.push_back(std::move(message));
  // The newest message always stays, even if it alone exceeds the byte limit.
  while (messages_.size() > 1 && (messages_.size() > max_messages_ || bytes_ > max_bytes_)) {
    bytes_ -= messages_.front()->size();
    messages_.pop_front();
    ++dropped;
  }
  return dropped;
}

SharedMessage SendQueue::pop() {
  if (messages_.empty()) return nullptr;
  SharedMessage m = std::move(messages_.front());
  messages_.pop_front();
  bytes_ -= m->size();
  return m;
}

void SendQueue::clear() {
  messages_.clear();
  bytes_ = 0;
}

}  // namespace tavrin::network::detail

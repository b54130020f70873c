#pragma once
// The gossip layer's decisions without sockets or clocks: which of two links to one neighbour is
// kept, how long to wait before dialling a peer again, and the bounded queues of events for the
// reader and of messages for a neighbour.
#include <chrono>
#include <cstddef>
#include <deque>
#include <memory>
#include <optional>

#include "tavrin/network/gossip.hpp"

namespace tavrin::network::detail {

// Which end dialled a link.
enum class Dialled { by_us, by_peer };

// Whether a fresh link to `peer` replaces the one in place. Both ends must keep the same link, so
// that every broadcast goes out on exactly one: of two links dialled by different ends, the one
// dialled by the smaller node id stays; a fresh link dialled by the same end as the old one
// replaces it (that end found the old one dead, or started again).
bool fresh_link_wins(const NodeId& self, const NodeId& peer, Dialled current, Dialled fresh);

// The wait before the next dial after `failures` failed dials in a row: the redial period,
// doubled per failure, at most eight periods.
std::chrono::milliseconds redial_delay(std::chrono::milliseconds redial, unsigned failures);

// The events waiting for the topic's one reader, at most `room` of them. When full, the oldest
// message makes way (the oldest event when no message waits) and is counted as skipped; the
// reader hears the count before the events that are left.
class EventQueue {
 public:
  explicit EventQueue(std::size_t room) : room_(room == 0 ? 1 : room) {}
  void push(GossipEvent event);
  std::optional<GossipEvent> pop();
  bool empty() const { return skipped_ == 0 && events_.empty(); }

 private:
  std::size_t room_;
  std::deque<GossipEvent> events_;
  std::size_t skipped_ = 0;
};

// A broadcast message, shared by the queues of every neighbour it goes to.
using SharedMessage = std::shared_ptr<const Bytes>;

// The messages waiting to be written to one neighbour, bounded in count and in bytes (one message
// always fits): a neighbour that does not keep up loses its oldest messages.
class SendQueue {
 public:
  SendQueue(std::size_t max_messages, std::size_t max_bytes)
      : max_messages_(max_messages), max_bytes_(max_bytes) {}
  // Queues the message; gives how many older ones were dropped to make room.
  std::size_t push(SharedMessage message);
  // The oldest message; null when none waits.
  SharedMessage pop();
  void clear();
  std::size_t size() const { return messages_.size(); }
  std::size_t bytes() const { return bytes_; }

 private:
  std::size_t max_messages_, max_bytes_;
  std::deque<SharedMessage> messages_;
  std::size_t bytes_ = 0;
};

}  // namespace tavrin::network::detail

#pragma once
// The members' gossip: topics carried over the peer protocol "tavrin/gossip/1". A subscriber
// keeps a connection to each neighbour of the topic; a broadcast byte string reaches every
// subscriber of the topic, and each subscriber reads one stream of events: a neighbour came up, a
// neighbour went down, a message arrived, or messages were skipped because the reader fell behind.
// What the bytes mean and who may say them is the subscriber's business; the layer delivers them.
#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <variant>
#include <vector>

#include "tavrin/common/encoding.hpp"
#include "tavrin/common/error.hpp"
#include "tavrin/network/endpoint.hpp"
#include "tavrin/network/router.hpp"

namespace tavrin::network {

inline constexpr std::string_view kAlpnGossip = "tavrin/gossip/1";
// The largest message the layer carries; larger broadcasts are refused, larger frames end the link.
inline constexpr std::size_t kMaxGossipMessage = 1 << 20;
// Application codes with which the layer closes a gossip connection (besides 0, an ordinary end).
inline constexpr std::uint64_t kCloseGossipUnknownTopic = 404;  // the topic is not subscribed here
inline constexpr std::uint64_t kCloseGossipTooLarge = 413;      // a frame over kMaxGossipMessage

using TopicId = std::array<std::uint8_t, 32>;

namespace gossip_event {
struct NeighbourUp {
  NodeId peer;
};
struct NeighbourDown {
  NodeId peer;
};
struct Received {
  NodeId delivered_by;  // the neighbour that passed it on (not necessarily its author)
  Bytes content;
};
struct Lagged {
  std::size_t skipped = 0;
};
}  // namespace gossip_event

using GossipEvent = std::variant<gossip_event::NeighbourUp, gossip_event::NeighbourDown,
                                 gossip_event::Received, gossip_event::Lagged>;

// The sending half of a topic. Thread-safe.
class GossipSender {
 public:
  virtual ~GossipSender() = default;
  // Hands the message to the layer; finishes once it has been taken (queued for every neighbour).
  virtual Task<Result<void>> broadcast(Bytes message) = 0;
  // Asks the layer to make these peers neighbours too.
  virtual void join_peers(std::vector<NodeId> peers) = 0;
};

// The receiving half of a topic: one reader.
class GossipReceiver {
 public:
  virtual ~GossipReceiver() = default;
  // The next event; none once the topic was closed.
  virtual Task<std::optional<GossipEvent>> next() = 0;
};

struct GossipSettings {
  std::size_t receive_room = 4096;                            // events kept for a slow reader
  std::chrono::milliseconds redial{std::chrono::seconds(2)};  // between attempts to reach a peer
};

struct GossipSubscription {
  std::shared_ptr<GossipSender> sender;
  std::shared_ptr<GossipReceiver> receiver;
};

namespace detail {
struct GossipState;
}

// The gossip layer of one endpoint; registered on the router for kAlpnGossip.
class Gossip : public ProtocolHandler {
 public:
  static std::shared_ptr<Gossip> create(std::shared_ptr<Endpoint> endpoint,
                                        GossipSettings settings = {});
  ~Gossip() override;

  // Subscribes to a topic with its first peers (this endpoint's own id is ignored).
  Result<GossipSubscription> subscribe(const TopicId& topic, std::vector<NodeId> first_peers);

  Task<Result<void>> accept(Connection connection) override;
  Task<void> shutdown() override;
  std::string debug() const override;

 private:
  explicit Gossip(std::shared_ptr<detail::GossipState> state) : state_(std::move(state)) {}
  std::shared_ptr<detail::GossipState> state_;
};

}  // namespace tavrin::network

#pragma once
// Links that leave a node: forward to the next node of the ring, sideways to the replica of this
// node's windows (with its copy confirmations), and the send of a frame to the next node.
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "tavrin/common/error.hpp"
#include "tavrin/common/watch.hpp"
#include "tavrin/network/endpoint.hpp"
#include "tavrin/network/link.hpp"
#include "tavrin/ring/context.hpp"
#include "tavrin/ring/frames.hpp"
#include "tavrin/ring/task.hpp"

namespace tavrin::ring {

// A member as the ring addresses it: "<node id>@<ip:port>".
using PeerAddress = network::PeerAddr;

// The addresses a node's ring links use, fixed for the life of a ring.
struct RingPeers {
  PeerAddress next;
  std::optional<PeerAddress> next_replica;
  std::optional<PeerAddress> replica;
  std::vector<network::Relay> relay;
  bool mirror_only = false;      // started as a replica: links forward only once it takes over
  bool waiting_standby = false;  // holds the copies it receives back until it needs them
};

inline constexpr std::string_view kNoStandIn =
    "the next node is gone and no replica stands in for it";
inline constexpr std::chrono::seconds kConfirmationWait{2};

// The forward link of one ring session (or head request): one stream per layer it feeds.
struct NextLink {
  network::Connection connection;
  std::map<std::uint32_t, network::Stream> streams;
  // How often the link was replaced: taken over by the next node's replica, or dialled anew after
  // the next node closed it as not ready.
  std::uint64_t takeovers = 0;
};

// The mirror link to this node's replica: one stream per window (by first layer) and the newest
// copy confirmation read back by a task that ends with the links.
struct ReplicaLinks {
  network::Connection connection;
  std::map<std::uint32_t, network::Stream> streams;
  std::optional<WatchReceiver<CopyConfirmation>> confirmations;
  std::unique_ptr<TaskGroup> confirmation_reader;
};

// What a dial to the next node does when it fails: wait for the node to come up, as it may be
// starting; or, for a frame of a question (on the head or a node further on), whose asker waits,
// end with kNextGone when the next node's port refuses (no process behind it), or kNextSilent when
// its port is held but nothing answers (its process paused, or its computer hung), so that it can
// be asked again once the ring is placed without that node.
enum class WhenNextGone { Wait, GiveUp };
inline constexpr std::string_view kNextGone = "the next node is gone: its port refuses";
inline constexpr std::string_view kNextSilent = "the next node does not answer";
// What a question is told when the next node would not take the link for it, taking this node for
// a stranger: the two follow different plans while a new one reaches them.
inline constexpr std::string_view kNextFollowsAnother =
    "the next node follows another plan: the model is being placed again";

// Dials `next` (then `next_replica`, alternating, once a second, without end) and opens one stream
// per window that does not end with the output head, at the window's end layer. Fails, as
// unavailable for now, when a stream does not open (with kNextFollowsAnother when the next node
// took this one for a stranger), or (with GiveUp) once a dial to the next node and one to its
// replica, when it has one, failed: the dial's limit is the link's silence limit (2 s), which a
// busy node answers within. A next node that closed a link as not ready (here, or before this dial
// at `not_ready_since`) is starting: a failed dial to it is tried again until kNotReadyWait has
// passed since then, unless its port refuses (kNextGone at once).
Task<Result<NextLink>> connect_next_node(
    network::Endpoint& endpoint, const RingPeers& peers, const std::vector<WindowSpec>& windows,
    WhenNextGone when_gone = WhenNextGone::Wait,
    std::optional<Clock::time_point> not_ready_since = std::nullopt);
// Opens the mirror link; every problem gives an empty one and a line.
Task<ReplicaLinks> open_replica_links(network::Endpoint& endpoint, const RingPeers& peers,
                                      const std::vector<WindowSpec>& windows);
// Writes a frame to the replica's stream for `layer`; a failed write drops every mirror stream.
Task<void> send_to_replica(std::map<std::uint32_t, network::Stream>& streams, std::uint32_t layer,
                           const HiddenFrameHeader& header, std::span<const std::uint8_t> payload);
// Writes the copy of a frame (its header flagged kCopy) to the replica's stream for `layer`.
Task<void> send_copy_to_replica(std::map<std::uint32_t, network::Stream>& streams,
                                std::uint32_t layer, HiddenFrameHeader header,
                                std::span<const std::uint8_t> payload);
// Waits (at most 2 s) for the replica to confirm the request up to `position`; drops it otherwise.
Task<void> await_copy_confirmation(ReplicaLinks& mirror, std::uint64_t request,
                                   std::uint32_t position);

// Writes a frame on the next link's stream for `layer` and counts its tokens as sent; false when
// the link holds no such stream or the write fails (said).
Task<bool> write_to_next(const RingContext& context, NextLink& next,
                         const HiddenFrameHeader& header, std::span<const std::uint8_t> payload,
                         std::uint32_t layer);
// The next node's replica takes the link over: dialled (with the retries of a replica that is not
// up yet), its streams opened, the old link closed; kNoStandIn without a replica.
Task<Result<void>> take_over_next_link(network::Endpoint& endpoint, const RingPeers& peers,
                                       const RingContext& context, NextLink& next);
// Writes a frame whose write to the old link failed to the link that took over, flagged kResent
// (its tokens counted as sent once).
Task<Result<void>> write_again_to_next(const RingContext& context, NextLink& next,
                                       const HiddenFrameHeader& header,
                                       std::span<const std::uint8_t> payload, std::uint32_t layer);
// Sends a frame to the next node on the stream of `layer` and counts its tokens as sent. When the
// next node no longer answers (or the layer has no stream), the link goes over to the next node's
// replica, whose cache is at the same token, and the frame is sent again there flagged kResent;
// without a replica the frame ends with kNoStandIn.
Task<Result<void>> send_to_next_node(network::Endpoint& endpoint, const RingPeers& peers,
                                     const RingContext& context, NextLink& next,
                                     const HiddenFrameHeader& header,
                                     std::span<const std::uint8_t> payload, std::uint32_t layer);
// The cache-lost marker that goes on in place of the frame with this header (no payload).
HiddenFrameHeader cache_lost_marker(const HiddenFrameHeader& header);

// Writes a frame on a stream (encoded header, then payload).
Task<Result<void>> write_ring_frame(network::Stream& stream, const HiddenFrameHeader& header,
                                    std::span<const std::uint8_t> payload);

}  // namespace tavrin::ring

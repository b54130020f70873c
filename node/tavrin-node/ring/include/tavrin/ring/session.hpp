#pragma once
// The loop of every ring node but the head, and the handler of one frame of a window: as the live
// node (mirror, run, confirm, pass on, spot check) or as a replica (run copies, compare checks).
#include <array>
#include <compare>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <unordered_set>
#include <vector>

#include "tavrin/common/encoding.hpp"
#include "tavrin/common/error.hpp"
#include "tavrin/network/endpoint.hpp"
#include "tavrin/ring/acceptor.hpp"
#include "tavrin/ring/context.hpp"
#include "tavrin/ring/frames.hpp"
#include "tavrin/ring/links.hpp"
#include "tavrin/ring/take_over.hpp"

namespace tavrin::ring {

inline constexpr std::size_t kSignatureLimit = 4096;

// 16 values summarising a frame's result.
struct ResultSignature {
  std::array<float, 16> values{};
};

// A frame's identity among its request's frames.
struct FrameKey {
  std::uint64_t request = 0;
  std::uint32_t generated = 0;
  std::uint32_t position = 0;
  friend auto operator<=>(const FrameKey&, const FrameKey&) = default;
};

// A frame as this node passed it on, to be sent again when the next node goes before passing it on.
struct ForwardedFrame {
  HiddenFrameHeader header;
  Bytes payload;
  std::uint32_t layer = 0;  // the stream it went on: the sending window's end layer
};

// The state of one ring session on a node.
struct SessionState {
  NextLink next;
  ReplicaLinks mirror;
  std::map<FrameKey, ResultSignature> signatures;
  std::unordered_set<std::uint64_t> seen;
  std::unordered_set<std::uint64_t> keep_flagged;
  bool mirror_opened = false;
  bool ran_live = false;
  // The connection from the previous node: closed with kCloseRingBroken when the ring broke
  // beyond this node, so that the answers it carries end in seconds.
  network::Connection prev;
  // Watches the next link for the previous node's sake; the take-over count it watches.
  std::unique_ptr<TaskGroup> next_watch;
  std::optional<std::uint64_t> watched_takeovers;
  // With the next node's replica named: per request, the frames passed on of its latest step (a
  // prompt's chunks are all of step 0), oldest first, until the request sends this node a frame of
  // a later step (those passed on have then gone round the ring). A next link that ends sends them
  // again to the replica (NextLinkEnded, told to `events` as session `number`).
  std::map<std::uint64_t, std::vector<ForwardedFrame>> forwarded;
  WeakSender<LinkEvent> events;
  std::uint64_t number = 0;
};

// The requests this node runs as the live node, for the whole loop.
using LiveRequests = std::unordered_set<std::uint64_t>;

// A frame of a request arrived from the previous node: the frames of the request's earlier steps
// that this node passed on have gone round the ring.
void forget_forwarded(SessionState& session, const HiddenFrameHeader& arrived);

// Handles one frame of a window of a ring session.
[[nodiscard]] Task<Result<void>> handle_ring_frame(Bytes payload, HiddenFrameHeader header,
                                                   std::size_t window, network::Endpoint& endpoint,
                                                   const RingPeers& peers, RingContextPtr context,
                                                   LiveRequests& live, SessionState& session);
// Sends the replica a spot check of a result (sampled frames only, unless check_all).
Task<void> send_spot_check(std::map<std::uint32_t, network::Stream>& streams, std::uint32_t layer,
                           const HiddenFrameHeader& frame, std::span<const std::uint8_t> result,
                           const RingContext& context);
std::optional<ResultSignature> result_signature(std::span<const std::uint8_t> payload, DType dtype,
                                                std::uint32_t hidden_size);
bool signatures_match(const ResultSignature& own, const ResultSignature& received);
bool has_kept_cache(const RingContext& context);
std::uint64_t splitmix64(std::uint64_t x);
// Whether a frame gets a spot check when not every frame does (about one in 64).
bool frame_sampled(DType wire, std::uint64_t request, std::uint32_t generated,
                   std::uint32_t position);

// Closes a session's links (mirror first, then next) with code 0 and "session over".
void close_session(SessionState&& session);

// Whether a frame taken from the queue joins a batch of frames run in one engine call: one more
// frame of the first one's window and element type, of no request already in it, with only the
// flags a plain hidden-state frame may carry, while the batch stays within kBatchSteps frames and
// kBatchTokens tokens.
bool joins_batch(const std::vector<ReceivedFrame>& batch, const ReceivedFrame& f);

// What a node loop runs on.
struct NodeLoopSettings {
  std::shared_ptr<ConnectionQueue> connections;
  std::shared_ptr<network::Endpoint> endpoint;
  RingPeers peers;
  std::vector<NodeId> prev;  // the ids whose connections are accepted
  RingContextPtr context;
};

// The loop of a node that is not the head: until its frame queue closes (the connection queue
// closed and every link ended). Never fails.
Task<void> run_ring_session(NodeLoopSettings settings);

// The statistics line every 10 s, while the counters move (only when TAVRIN_STATS is set).
bool stats_wanted();
Task<void> report_engine_stats();
// The line for a 10 s interval, or nothing when no engine call ran in it.
std::optional<std::string> stats_line(std::uint64_t calls, std::uint64_t steps,
                                      std::uint64_t compute_us);

}  // namespace tavrin::ring

#pragma once
// The loop of every ring node but the head, and the handler of one frame of a window: as the live
// node (mirror, run, confirm, pass on, spot check) or as a replica (run copies, compare checks).
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "tavrin/common/encoding.hpp"
#include "tavrin/common/error.hpp"
#include "tavrin/network/endpoint.hpp"
#include "tavrin/ring/acceptor.hpp"
#include "tavrin/ring/context.hpp"
#include "tavrin/ring/frames.hpp"
#include "tavrin/ring/links.hpp"
#include "tavrin/ring/session_core.hpp"
#include "tavrin/ring/take_over.hpp"

namespace tavrin::ring {

// The links of one ring session on a node (its bookkeeping is the loop's SessionCore).
struct SessionState {
  NextLink next;
  ReplicaLinks mirror;
  // The connection from the previous node: closed with kCloseRingBroken when the ring broke
  // beyond this node, so that the answers it carries end in seconds.
  network::Connection prev;
  // Watches the next link for the previous node's sake; the take-over count it watches.
  std::unique_ptr<TaskGroup> next_watch;
  std::optional<std::uint64_t> watched_takeovers;
  // A next link that ends while the next node's replica is to take it over is told to `events`
  // (NextLinkEnded, as session `number`): the frames passed on that have not come round go again.
  WeakSender<LinkEvent> events;
  std::uint64_t number = 0;
};

// Handles one frame of a window of a ring session, as `core` decides.
[[nodiscard]] Task<Result<void>> handle_ring_frame(Bytes payload, HiddenFrameHeader header,
                                                   std::size_t window, network::Endpoint& endpoint,
                                                   const RingPeers& peers, RingContextPtr context,
                                                   SessionCore& core, SessionState& session);
// Sends the replica a spot check of a result (sampled frames only, unless check_all).
Task<void> send_spot_check(std::map<std::uint32_t, network::Stream>& streams, std::uint32_t layer,
                           const HiddenFrameHeader& frame, std::span<const std::uint8_t> result,
                           const RingContext& context);
bool has_kept_cache(const RingContext& context);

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

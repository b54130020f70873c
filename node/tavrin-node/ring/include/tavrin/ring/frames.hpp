#pragma once
// Frames on ring links: their kinds and flags, the headers the ring builds, the limits a receiver
// puts on them, the frame reader of one link, copy confirmations, rows for the wire and request
// ids.
#include <array>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <variant>

#include "tavrin/common/async_mutex.hpp"
#include "tavrin/common/channel.hpp"
#include "tavrin/common/encoding.hpp"
#include "tavrin/common/error.hpp"
#include "tavrin/network/endpoint.hpp"
#include "tavrin/network/link.hpp"
#include "tavrin/protocol/frame.hpp"
#include "tavrin/ring/step_counters.hpp"  // for the readers of the counters that include this
#include "tavrin/ring/task.hpp"
#include "tavrin/ring/work.hpp"

namespace tavrin::ring {

using protocol::DType;
using protocol::HiddenFrameHeader;  // its `step` field is the count of tokens generated so far

// Flag bits of a frame.
inline constexpr std::uint16_t kAllRows = 0x001;  // speculative step: cut back, logits of every row
inline constexpr std::uint16_t kToOutputHead = 0x002;  // the model's last hidden states
inline constexpr std::uint16_t kResent = 0x004;        // sent again after a take-over
inline constexpr std::uint16_t kCopy = 0x008;          // a copy for a replica
inline constexpr std::uint16_t kTokens = 0x010;        // the payload is token ids
inline constexpr std::uint16_t kSpotCheck = 0x020;     // 16 f32 values summarising a result
inline constexpr std::uint16_t kKeep = 0x040;          // keep the conversation after the answer
inline constexpr std::uint16_t kCutBack = 0x080;       // continue a kept conversation from position
inline constexpr std::uint16_t kCacheLost = 0x100;  // marker without payload: a node lost the cache
inline constexpr std::uint16_t kControl = 0x200;    // payload: a u64 request id to fork from
inline constexpr std::uint16_t kSpotCheckFlags = kSpotCheck | kCopy;

// A count, position or size beyond the field that carries it.
inline constexpr std::string_view kTooLargeNumber = "number too large to fit in target type";

inline constexpr std::uint16_t kSpotCheckWidth = 16;
inline constexpr std::size_t kFrameQueueCapacity = 256;
// The payload bytes a node's frame queue holds at most (one larger frame still fits alone).
inline constexpr std::size_t kFrameQueueBytes = std::size_t{64} << 20;

struct RingContext;

// Headers of the ring's own frames, in the context's wire type and hidden size. "number too large
// to fit in target type" when the hidden size or the token count exceeds 65535; the frame header's
// own errors otherwise (a zero count).
Result<HiddenFrameHeader> token_frame_header(const RingContext& context, std::uint64_t request_id,
                                             std::uint32_t generated, std::uint32_t position,
                                             std::size_t token_count);
Result<HiddenFrameHeader> hidden_frame_header(const RingContext& context, std::uint64_t request_id,
                                              std::uint32_t generated, std::uint32_t position,
                                              std::size_t token_count, bool to_output_head);
// Same, with the element type and hidden size given.
Result<HiddenFrameHeader> make_frame_header(DType dtype, std::uint16_t flags,
                                            std::uint64_t request_id, std::uint32_t generated,
                                            std::uint32_t position, std::size_t token_count,
                                            std::size_t hidden_size);

// [0]: 1 for a plain copy; [1]: bit 0 cache_lost, bit 1 control.
std::array<std::uint8_t, 2> frame_kind_bits(const HiddenFrameHeader& header);
// A copy without spot check, marker or control.
bool is_plain_copy(const HiddenFrameHeader& header);

// What a frame reader accepts on its link.
struct FrameLimits {
  std::uint16_t hidden_width = 0;
  std::uint16_t check_width = kSpotCheckWidth;
  std::uint16_t max_tokens = 0;

  // The model's hidden size and max_tokens, each clamped to 65535.
  static FrameLimits of(std::uint32_t hidden_size, std::uint32_t max_tokens);
};
// Refusal texts: "too many rows", "a frame of width {}", "a payload too large".
Result<void> check_frame_limits(const FrameLimits& limits, const HiddenFrameHeader& header);

// F32 rows in the context's wire type: only F8E4M3 changes them (rows of the hidden size).
Bytes encode_rows(const RingContext& context, Bytes rows);
Bytes encode_rows(DType wire, std::uint32_t hidden_size, Bytes rows);

// The 12 bytes with which a replica confirms a copy: the request and the position after its rows.
struct CopyConfirmation {
  std::uint64_t request_id = 0;
  std::uint32_t position = 0;

  std::array<std::uint8_t, 12> encode() const;
  static CopyConfirmation decode(std::span<const std::uint8_t, 12> bytes);
  friend bool operator==(const CopyConfirmation&, const CopyConfirmation&) = default;
};

// A frame as its reader hands it to the node's loop.
struct ReceivedFrame {
  Bytes payload;
  HiddenFrameHeader header;
  std::uint64_t session = 0;  // the ring session whose link carried it, from 1
  NodeId peer;                // the sending node
  std::size_t window = 0;     // index of the receiving window in the context's list
  network::Connection
      link;  // the connection that carried it (a node ends the session's answers on it)
};

// The end of a ring session's links.
struct Departure {
  std::uint64_t session = 0;
  NodeId peer;
  bool clean = false;  // the peer closed with application code 0 and a reason
};

// The end of a ring session's link to the next node, for a node with the next node's replica:
// told by the link's watch, named by the session and the link's take-over count at the time.
struct NextLinkEnded {
  std::uint64_t session = 0;
  std::uint64_t takeovers = 0;
};

using LinkEvent = std::variant<ReceivedFrame, Departure, NextLinkEnded>;
using FrameQueueSender = Sender<LinkEvent>;
using FrameQueueReceiver = Receiver<LinkEvent>;
// A node's frame queue: at most kFrameQueueCapacity events and kFrameQueueBytes of payload.
Channel<LinkEvent> make_frame_queue(asio::any_io_executor ex);
// The payload bytes of an event (none but for a frame).
std::size_t payload_bytes(const LinkEvent& event);

// A frame as the head's router hands it to its request.
struct RoutedFrame {
  Bytes payload;
  HiddenFrameHeader header;
  std::size_t window = 0;
};

// Whether a close is a clean departure: by the peer's application, code 0, a non-empty reason.
bool is_clean_close(const std::optional<network::CloseInfo>& info);

// What the links of one ring session share: the count of live readers and the confirmation
// stream back to the sender, opened on the first copy.
struct SessionLinks {
  SessionLinks(asio::any_io_executor ex, std::size_t readers)
      : live_readers(readers), confirm_lock(ex) {}
  std::size_t live_readers;
  AsyncMutex confirm_lock;
  std::optional<network::Stream> confirmations;
};

// The frame reader of one accepted link (after its link header): hands every frame to the queue,
// confirms copies, counts received tokens; the session's last reader sends its Departure.
Task<void> read_link_frames(network::Stream link, network::Connection connection, NodeId peer,
                            std::uint64_t session, std::size_t window, FrameQueueSender queue,
                            std::shared_ptr<SessionLinks> links,
                            std::shared_ptr<WorkAccounting> work, FrameLimits limits);

// The close reason of a connection, waiting up to 3 s for one; then whether it is clean.
Task<bool> departure_is_clean(const network::Connection& connection);

// Request ids: the process id in the upper 32 bits, a counter in the lower 32. The counter starts
// at a salt drawn when the process starts (not at 1), so that a later process that gets the same
// id does not reuse the ids of the conversations an earlier one left in the ring's caches.
[[nodiscard]] std::uint64_t next_request_id();
// The id of the n-th request (from 0) of a process with this id and salt; never 0 in the low half.
std::uint64_t request_id_of(std::uint32_t pid, std::uint32_t salt, std::uint32_t n);
std::uint32_t request_id_salt();

}  // namespace tavrin::ring

#pragma once
// The decisions of a ring node's loop on its sessions, apart from sockets, engines and clocks:
// what an arriving frame asks of the node, whether the end of a next link is the session's to
// mend, and what becomes of a session's conversations when it ends. The node loop feeds them what
// happened and carries out what they say.
#include <array>
#include <chrono>
#include <compare>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <span>
#include <unordered_set>
#include <utility>
#include <vector>

#include "tavrin/common/encoding.hpp"
#include "tavrin/ring/frames.hpp"
#include "tavrin/ring/take_over.hpp"

namespace tavrin::ring {

// What a frame that arrived on a window of a session asks of the node.
enum class FrameTask {
  no_window,    // the node holds no such window: the session fails
  check_spot,   // compare the live node's spot check with this node's own result
  pass_marker,  // send the cache-lost marker on
  ignore,       // a copy of a marker, or a copy of a request this node runs as the live node
  control,      // fork a kept conversation's cache (and send the fork on, on the live node)
  run_tokens,   // run the token ids (a replica's copy of the head's first window)
  run_rows,     // run the hidden rows, then pass them on (or keep the result's signature)
};
// `windows`: the node's window count; `live_here`: the node runs the frame's request live.
FrameTask frame_task(const HiddenFrameHeader& header, std::size_t window, std::size_t windows,
                     bool live_here);

// Whether the end of a session's next link, told for the link's take-over count `ended`, has the
// replica get the frames passed on again now: the link is still the one that ended (not replaced,
// not connected anew) and it passed frames on that have not come round.
bool resend_after_next_link_ended(std::uint64_t takeovers_now, std::uint64_t ended,
                                  bool link_closed, bool frames_passed_on);

// What becomes of the conversations of a session that ended: held for a replica that may carry
// them on (with whether each was to be kept), kept for a follow-up, or forgotten. A conversation
// that another session answers for now is none of this session's business.
struct SessionSettlement {
  std::vector<std::pair<std::uint64_t, bool>> held;
  std::vector<std::uint64_t> kept;
  std::set<std::uint64_t> forgotten;
};
SessionSettlement settle_session(const std::unordered_set<std::uint64_t>& seen,
                                 const std::unordered_set<std::uint64_t>& keep_flagged, bool hold,
                                 const std::function<bool(std::uint64_t)>& seen_elsewhere);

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

std::optional<ResultSignature> result_signature(std::span<const std::uint8_t> payload, DType dtype,
                                                std::uint32_t hidden_size);
bool signatures_match(const ResultSignature& own, const ResultSignature& received);
std::uint64_t splitmix64(std::uint64_t x);
// Whether a frame gets a spot check when not every frame does (about one in 64).
bool frame_sampled(DType wire, std::uint64_t request, std::uint32_t generated,
                   std::uint32_t position);

// The bookkeeping of every session of a node loop, apart from its links: the conversations each
// saw and was to keep, the requests this node runs as the live node, the frames passed on that a
// next node's replica would get again, the signatures of the results this node ran as a replica,
// and the conversations held for a replica of a previous node that left. Events go in (a frame
// arrived, it was admitted or forked, rows went on, a next link ended, a session ended, the time),
// actions come out; the node loop carries them out on its links and engine.
class SessionCore {
 public:
  using TimePoint = std::chrono::steady_clock::time_point;

  struct Setup {
    std::size_t windows = 0;        // the node's windows
    bool next_replica = false;      // the next node has a replica that takes its links over
    bool several_previous = false;  // the node takes links from more than one previous node
    bool check_all = false;         // every frame gets a spot check, not one in 64
    DType wire = DType::F16;
    std::uint32_t hidden_size = 0;
  };
  explicit SessionCore(Setup setup) : setup_(setup) {}

  // ---- A frame arrived on window `window` of session `session`: the session now answers for
  // the frame's conversation, and the frames of the request's earlier steps that this node passed
  // on have gone round the ring.
  FrameTask frame_arrived(std::uint64_t session, const HiddenFrameHeader& header,
                          std::size_t window);

  // ---- A frame of rows or tokens found its conversation's cache and runs; or a fork ran
  // (`forked`: the cache was forked, else a cache-lost marker goes on in its place).
  struct Admission {
    bool open_mirror = false;  // the session's first frame: the links to the replica open now
    bool live = false;         // this node runs the frame live: its copy goes to the replica
  };
  Admission frame_admitted(std::uint64_t session, const HiddenFrameHeader& header);
  Admission fork_ran(std::uint64_t session, const HiddenFrameHeader& header, bool forked);

  // ---- A frame (rows, a marker or a fork) went on to the next node on the stream of `layer`.
  void passed_on(std::uint64_t session, const HiddenFrameHeader& header, Bytes payload,
                 std::uint32_t layer);
  // The frames of the session that went on and have not come round, oldest first within a
  // request, flagged resent: what a link that took the next one over gets first.
  std::vector<ForwardedFrame> to_send_again(std::uint64_t session) const;
  // The session's next link ended while the next node's replica is to take it over, told for the
  // link's take-over count `ended`; `takeovers_now` and `closed` are the session's link now. The
  // frames to send to the replica now (none: nothing to mend, or not this link's business).
  std::vector<ForwardedFrame> next_link_ended(std::uint64_t session, std::uint64_t ended,
                                              std::uint64_t takeovers_now, bool closed) const;

  // ---- Spot checks. This node ran a replica's copy of a frame: the result's signature is kept
  // for the live node's check (sampled frames only, unless every frame is checked).
  void copy_ran(std::uint64_t session, const HiddenFrameHeader& header,
                std::span<const std::uint8_t> result);
  // The live node's check of a frame arrived: whether it matches the signature kept for it (none:
  // no signature kept, or the check is not one).
  std::optional<bool> spot_check(std::uint64_t session, const HiddenFrameHeader& header,
                                 std::span<const std::uint8_t> payload);

  // ---- A session ended or failed; the loop stopped.
  struct Settle {
    std::set<std::uint64_t> forget;   // conversations done: their caches go
    std::vector<std::uint64_t> keep;  // kept for a follow-up
    // With every frame checked and a clean end: one failed check per result never checked.
    std::vector<std::uint64_t> unchecked;
  };
  // The links from the previous node ended (`clean`: closed on purpose) at `now`: what goes of the
  // session's conversations, the others held a while for a replica that may carry them on. None
  // for a session the core does not know.
  std::optional<Settle> session_ended(std::uint64_t session, bool clean, TimePoint now);
  void session_failed(std::uint64_t session) { sessions_.erase(session); }
  void clear() { sessions_.clear(); }
  // The conversations held for a replica that never came, settled at `now`.
  Settle time_passed(TimePoint now);

  bool runs_live(std::uint64_t request) const { return live_.contains(request); }
  bool holds(std::uint64_t request) const { return stranded_.holds(request); }

 private:
  struct Book {
    std::unordered_set<std::uint64_t> seen;
    std::unordered_set<std::uint64_t> keep_flagged;
    bool mirror_opened = false;
    bool ran_live = false;
    std::map<FrameKey, ResultSignature> signatures;
    // With the next node's replica named: per request, the frames passed on of its latest step (a
    // prompt's chunks are all of step 0), oldest first, until the request sends this node a frame
    // of a later step (those passed on have then gone round the ring).
    std::map<std::uint64_t, std::vector<ForwardedFrame>> forwarded;
  };
  Book* find(std::uint64_t session);
  const Book* find(std::uint64_t session) const;
  Admission open(Book& book, bool copy);
  bool seen_elsewhere(std::uint64_t session, std::uint64_t request) const;
  void forget_live(const std::set<std::uint64_t>& forget);

  Setup setup_;
  std::map<std::uint64_t, Book> sessions_;
  std::unordered_set<std::uint64_t> live_;
  StrandedRequests stranded_;
};

}  // namespace tavrin::ring

#pragma once
// The decisions of a ring link that loses its next node, apart from sockets and clocks: whether a
// delivered frame counts as sent, how often the next node's replica is dialled, what the end of a
// next link means and what the node does about it, and the conversations a node holds for a
// replica that may take its previous node's place.
#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "tavrin/network/endpoint.hpp"

namespace tavrin::ring {

// A node closes the link from its previous node with this code when the ring broke beyond it and
// nothing stands in: the previous node (in the end the head) ends the answer with the reason.
inline constexpr std::uint64_t kCloseRingBroken = 82;
// The reason of that close when the ring on a node was stopped from outside (its device follows a
// new plan) while its links were open: the answers they carried cannot go on.
inline constexpr std::string_view kRingStopped = "the ring stopped on one of its nodes";
// A device closes a ring link with this code while it runs no ring (yet, or no more): the node
// before it dials again every kNotReadyPause, for at most kNotReadyWait. (A device that answers is
// near: dialling it again is cheap, and its ring starts within moments of its plan.)
inline constexpr std::uint64_t kCloseNotReady = 503;
// A node closes a ring connection from a node that is not its previous one with this code: the two
// follow different plans (one of them not the newest yet).
inline constexpr std::uint64_t kCloseNotPrevious = 1;
inline constexpr std::chrono::milliseconds kNotReadyPause{100};
inline constexpr std::chrono::seconds kNotReadyWait{120};
inline constexpr std::uint32_t kReplicaRetries = 10;
inline constexpr std::chrono::milliseconds kReplicaRetryPause{500};
// How long a node holds the conversations of a previous node that left without a clean close,
// waiting for that node's replica to carry them on.
inline constexpr std::chrono::seconds kStrandedHold{30};

// Whether a link ended because the device at its other end runs no ring yet.
bool closed_as_not_ready(const std::optional<network::CloseInfo>& info);

// Whether a delivered frame with these flags adds its tokens to the request's `tokens_sent`: a
// marker or a resent frame does not, unless the marker went out after a take-over.
bool counts_as_sent(std::uint16_t flags, bool after_take_over);

// The dials of one take-over. After each failed dial: true to write the retry line, pause and dial
// again, false to give up with the dial's error (so at most kReplicaRetries + 1 dials).
class ReplicaDials {
 public:
  bool again() {
    if (retries_ >= kReplicaRetries) return false;
    ++retries_;
    return true;
  }
  std::uint32_t retries() const { return retries_; }

 private:
  std::uint32_t retries_ = 0;
};

// How a next link's connection ended, as the sending node sees it: closed by this node on purpose
// (the session's end, a replaced link), the next node stopped on purpose (its endpoint closed
// cleanly), the next node gone (silent, idle, reset), or the next node telling that the ring broke
// further on.
enum class NextLinkEnd { ours, left, gone, broken_beyond };
NextLinkEnd next_link_end(const std::optional<network::CloseInfo>& info);

// What a node that is not the head does when its next link ended: nothing; have the next node's
// replica take the link over (at once when frames it passed on have not come round again, which
// the replica then gets again; otherwise with the next frame); or end the answers of the session
// by closing the link from its previous node with kCloseRingBroken.
enum class OnNextEnd { nothing, take_over, end_answers };
OnNextEnd on_next_end(NextLinkEnd end, bool has_next_replica);

// The reason to pass on when a next link ended with kCloseRingBroken: the peer's own, or the
// text of a ring without a stand-in when it gave none.
std::string broken_reason(const std::optional<network::CloseInfo>& info);

// What a node does with a session's conversations when the links from its previous node end:
// settle them (forget them, or keep those flagged for a follow-up), or hold them a while
// (StrandedRequests). A previous node that went without a clean close may have a replica that
// carries its answers on through another session of this node (when this node takes links from
// more than one previous node), or this node may be that replica (the session only ran copies).
enum class AtSessionEnd { settle, hold };
AtSessionEnd at_session_end(bool clean, bool ran_live, bool several_previous);

// Conversations of sessions whose previous node left without a clean close while a replica of it
// may carry them on: held, not forgotten, until a frame of another session adopts them or the hold
// ends. Each entry keeps whether it was to be kept for a follow-up.
class StrandedRequests {
 public:
  using TimePoint = std::chrono::steady_clock::time_point;
  void hold(std::uint64_t request, bool keep, TimePoint now);
  // A frame of the request arrived: its new session answers for it now.
  void adopt(std::uint64_t request) { held_.erase(request); }
  bool holds(std::uint64_t request) const { return held_.contains(request); }
  struct Expired {
    std::set<std::uint64_t> forget;
    std::vector<std::uint64_t> keep;
    bool empty() const { return forget.empty() && keep.empty(); }
  };
  // Takes out the entries held for kStrandedHold or longer at `now`.
  Expired expire(TimePoint now);

 private:
  struct Entry {
    bool keep = false;
    TimePoint since;
  };
  std::map<std::uint64_t, Entry> held_;
};

}  // namespace tavrin::ring

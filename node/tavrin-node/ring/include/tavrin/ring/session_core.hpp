#pragma once
// The decisions of a ring node's loop on its sessions, apart from sockets, engines and clocks:
// what an arriving frame asks of the node, whether the end of a next link is the session's to
// mend, and what becomes of a session's conversations when it ends. The node loop feeds them what
// happened and carries out what they say.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <set>
#include <unordered_set>
#include <utility>
#include <vector>

#include "tavrin/ring/frames.hpp"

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

}  // namespace tavrin::ring

// The decisions of a ring node's loop on its sessions (see session_core.hpp).
#include "tavrin/ring/session_core.hpp"

namespace tavrin::ring {

FrameTask frame_task(const HiddenFrameHeader& header, std::size_t window, std::size_t windows,
                     bool live_here) {
  if (window >= windows) return FrameTask::no_window;
  const bool copy = header.flags & kCopy;
  if (header.flags & kSpotCheck) return FrameTask::check_spot;
  if (header.flags & kCacheLost) return copy ? FrameTask::ignore : FrameTask::pass_marker;
  if (header.flags & kControl) return FrameTask::control;
  if (copy && live_here) return FrameTask::ignore;
  return header.flags & kTokens ? FrameTask::run_tokens : FrameTask::run_rows;
}

bool resend_after_next_link_ended(std::uint64_t takeovers_now, std::uint64_t ended,
                                  bool link_closed, bool frames_passed_on) {
  return takeovers_now == ended && link_closed && frames_passed_on;
}

SessionSettlement settle_session(const std::unordered_set<std::uint64_t>& seen,
                                 const std::unordered_set<std::uint64_t>& keep_flagged, bool hold,
                                 const std::function<bool(std::uint64_t)>& seen_elsewhere) {
  SessionSettlement out;
  for (const auto id : seen) {
    if (seen_elsewhere(id)) continue;  // another session answers for it now
    const bool keep = keep_flagged.contains(id);
    if (hold)
      out.held.emplace_back(id, keep);
    else if (keep)
      out.kept.push_back(id);
    else
      out.forgotten.insert(id);
  }
  return out;
}

}  // namespace tavrin::ring

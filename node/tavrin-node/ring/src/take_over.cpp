// The decisions of a ring link that loses its next node.
#include "tavrin/ring/take_over.hpp"

#include "tavrin/network/link.hpp"
#include "tavrin/ring/frames.hpp"
#include "tavrin/ring/links.hpp"

namespace tavrin::ring {

// A resent frame is never counted. One flagged only kCacheLost counts after a take-over and not
// before.
bool counts_as_sent(std::uint16_t flags, bool after_take_over) {
  const std::uint16_t uncounted =
      after_take_over ? kResent : static_cast<std::uint16_t>(kResent | kCacheLost);
  return !(flags & uncounted);
}

bool closed_as_not_ready(const std::optional<network::CloseInfo>& info) {
  return info && info->kind == network::CloseInfo::Kind::application && info->by_peer &&
         info->code == kCloseNotReady;
}

// The first matching case decides, so the order matters: a peer's ring-broken close is recognised
// before the general test for a clean one.
NextLinkEnd next_link_end(const std::optional<network::CloseInfo>& info) {
  using Kind = network::CloseInfo::Kind;
  if (!info) return NextLinkEnd::gone;
  if (info->kind == Kind::endpoint) return NextLinkEnd::ours;  // this node is shutting down
  if (info->kind == Kind::application && info->by_peer && info->code == kCloseRingBroken)
    return NextLinkEnd::broken_beyond;
  if (is_clean_close(info)) return NextLinkEnd::left;
  // This node's own closes, but for the silent-peer watch, which closes for a node that is gone.
  if (info->kind == Kind::application && !info->by_peer && info->code != network::kCloseSilent)
    return NextLinkEnd::ours;
  // What is left counts as a lost node, including this node's own kCloseSilent close, so that
  // on_next_end can take over.
  return NextLinkEnd::gone;
}

OnNextEnd on_next_end(NextLinkEnd end, bool has_next_replica) {
  switch (end) {
    case NextLinkEnd::ours: return OnNextEnd::nothing;
    case NextLinkEnd::left:
    case NextLinkEnd::gone: return has_next_replica ? OnNextEnd::take_over : OnNextEnd::end_answers;
    case NextLinkEnd::broken_beyond: return OnNextEnd::end_answers;
  }
  // Reached only by a value outside the enumerators. The switch has no default, which lets a
  // compiler warn when a new one is not handled.
  return OnNextEnd::nothing;
}

// After an unclean end, only a session that ran live and has a single previous node settles; the
// others hold.
AtSessionEnd at_session_end(bool clean, bool ran_live, bool several_previous) {
  if (clean) return AtSessionEnd::settle;
  return !ran_live || several_previous ? AtSessionEnd::hold : AtSessionEnd::settle;
}

std::string broken_reason(const std::optional<network::CloseInfo>& info) {
  if (info && info->code == kCloseRingBroken && !info->reason.empty()) return info->reason;
  return std::string(kNoStandIn);
}

// Holding a request again replaces its keep flag and restarts its time.
void StrandedRequests::hold(std::uint64_t request, bool keep, TimePoint now) {
  held_.insert_or_assign(request, Entry{keep, now});
}

// A request expires once its age reaches kStrandedHold exactly. Each is reported once, since it is
// erased as it is sorted into keep or forget.
StrandedRequests::Expired StrandedRequests::expire(TimePoint now) {
  Expired out;
  for (auto it = held_.begin(); it != held_.end();) {
    if (now - it->second.since < kStrandedHold) {
      ++it;
      continue;
    }
    if (it->second.keep)
      out.keep.push_back(it->first);
    else
      out.forget.insert(it->first);
    it = held_.erase(it);
  }
  return out;
}

}  // namespace tavrin::ring

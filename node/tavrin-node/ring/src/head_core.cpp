// The decisions of one request around the ring on its head (see head_core.hpp).
#include "tavrin/ring/head_core.hpp"

#include <algorithm>

#include <boost/endian/conversion.hpp>
#include <fmt/format.h>

namespace tavrin::ring {

bool HeadRingCore::is_middle(std::size_t window) const {
  const auto& w = setup_.windows[window];
  return w.begin < setup_.layer_count && w.end <= setup_.layer_count;
}

bool HeadRingCore::keep_sent(const HiddenFrameHeader& header, std::uint32_t layer,
                             const Bytes& payload) {
  const bool queued = std::ranges::any_of(sent_, [&](const SentFrame& f) {
    return f.layer == layer && f.header.position == header.position &&
           (f.header.flags & kControl) == (header.flags & kControl);
  });
  if (!queued) sent_.push_back(SentFrame{header, layer, payload});
  return !queued;
}

std::vector<HeadRingCore::Send> HeadRingCore::unanswered(bool last_unwritten) const {
  std::vector<Send> out;
  for (std::size_t i = 0; i < sent_.size(); ++i) {
    const auto& f = sent_[i];
    if (last_unwritten && i + 1 == sent_.size()) {
      out.push_back(Send{f.header, f.layer, f.payload, Send::How::after_failed_write});
      break;
    }
    auto h = f.header;
    h.flags |= kResent;
    out.push_back(Send{h, f.layer, f.payload, Send::How::resend});
  }
  return out;
}

HeadRingCore::LinkLost HeadRingCore::not_ready(TimePoint now, bool last_unwritten,
                                               std::string reason) {
  LinkLost out;
  if (!not_ready_since_) not_ready_since_ = now;
  if (now - *not_ready_since_ >= kNotReadyWait) {
    out.then = LinkLost::Then::end;
    out.error = Error(ErrorKind::Unavailable, std::move(reason));
    return out;
  }
  out.then = LinkLost::Then::dial_again;
  out.sends = unanswered(last_unwritten);
  out.not_ready_since = *not_ready_since_;
  return out;
}

HeadRingCore::LinkLost HeadRingCore::write_failed(bool newly_kept, std::string reason,
                                                  std::optional<TimePoint> not_ready_at) {
  // The next node took the link while its ring was still starting and closed it after its streams
  // opened: nothing went through it, and the next node is dialled again as at the start.
  if (not_ready_at) return not_ready(*not_ready_at, newly_kept, std::move(reason));
  LinkLost out;
  out.then = LinkLost::Then::take_over;
  out.sends = unanswered(newly_kept);
  return out;
}

HeadRingCore::LinkLost HeadRingCore::next_link_lost(std::uint32_t marker_takeovers,
                                                    std::uint64_t takeovers, NextLinkEnd end,
                                                    std::string broken_reason,
                                                    std::optional<TimePoint> not_ready_at) {
  LinkLost out;
  // A marker about a link that was replaced since.
  if (marker_takeovers != static_cast<std::uint32_t>(takeovers)) return out;
  if (not_ready_at) {
    out = not_ready(*not_ready_at, false, std::move(broken_reason));
    out.close_next = true;
    return out;
  }
  if (end == NextLinkEnd::broken_beyond) {
    out.then = LinkLost::Then::end;
    out.error = Error(ErrorKind::Unavailable, std::move(broken_reason));
    return out;
  }
  out.close_next = true;
  if (sent_.empty()) {
    out.then = LinkLost::Then::end;
    out.error = Error(ErrorKind::Unavailable, "the next node left before anything was sent");
    return out;
  }
  out.then = LinkLost::Then::send_again;
  out.sends = unanswered(false);
  return out;
}

HeadRingCore::Arrival HeadRingCore::frame_arrived(const HiddenFrameHeader& h, std::size_t window,
                                                  const Bytes& payload, bool cached,
                                                  std::size_t answered_tokens) {
  Arrival out;
  if (window >= setup_.windows.size()) return out;
  const auto& win = setup_.windows[window];
  const std::uint32_t n = setup_.layer_count;
  if (h.flags & kControl) {
    // A fork for the windows after the head's first: the head forks its own cache of the window
    // and sends the fork on.
    if (!is_middle(window)) return out;
    out.then = Arrival::Then::forward_control;
    out.forward_layer = win.end;
    if (!cached && payload.size() >= 8)
      out.fork_from = boost::endian::load_little_u64(payload.data());
    return out;
  }
  if (h.flags & kCacheLost) {
    out.then = Arrival::Then::end;
    out.error = answered_tokens > 0 ? Error("a node of the ring lost the answer's cache")
                                    : Error(ErrorKind::Lost, std::string(kCacheMissingText));
    return out;
  }
  // An answer the head has had already: when the next node left, the frames the ring had not
  // answered went out again, and the ring may have answered one of them just before. Only a
  // frame still kept is answered; a second answer would take its token twice.
  if (win.end > n && (sent_.empty() || sent_.front().header.position > h.position)) return out;
  last_position_ = h.position;
  out.then = Arrival::Then::run;
  // The output head's answer to the last prefill chunk or to a plain step leads to sampling.
  out.sample = win.end > n && !(h.flags & kAllRows) &&
               std::uint64_t{h.position} + h.token_count >= setup_.prompt_tokens;
  return out;
}

Result<HeadRingCore::Ran> HeadRingCore::frame_ran(const HiddenFrameHeader& h, std::size_t window) {
  Ran out;
  const auto& win = setup_.windows.at(window);
  const std::uint32_t n = setup_.layer_count;
  if (win.end <= n) {
    auto hh = make_frame_header(setup_.wire, win.end == n ? kToOutputHead : 0, h.request_id, h.step,
                                h.position, h.token_count, setup_.hidden_size);
    if (!hh) return std::unexpected(hh.error());
    hh->flags |= h.flags & (kAllRows | kKeep | kCutBack);
    out.then = Ran::Then::forward;
    out.forward = *hh;
    out.forward_layer = win.end;
    return out;
  }
  while (!sent_.empty() && sent_.front().header.position <= h.position) sent_.pop_front();
  out.then = std::uint64_t{h.position} + h.token_count < setup_.prompt_tokens
                 ? Ran::Then::prefill_answered
                 : Ran::Then::logits;
  return out;
}

Error HeadRingCore::ring_silent(std::chrono::seconds silence) {
  return Error(ErrorKind::Unavailable,
               fmt::format("no answer from the ring for {} s", silence.count()));
}

std::optional<double> HeadRingCore::step_answered(TimePoint now) {
  const auto at = std::exchange(sent_at_, std::nullopt);
  if (!at) return std::nullopt;
  return std::chrono::duration<double>(now - *at).count() + guess_seconds_;
}

}  // namespace tavrin::ring

// The decisions of a ring node's loop on its sessions (see session_core.hpp).
#include "tavrin/ring/session_core.hpp"

#include <algorithm>
#include <bit>
#include <cmath>

#include <boost/endian/conversion.hpp>

#include "tavrin/protocol/f8.hpp"

namespace tavrin::ring {

// Sorts each frame arriving at a ring node into a task, and keeps the per-session books that
// decide what is sent again, compared and forgotten. A frame goes through frame_arrived first;
// frame_admitted or fork_ran then marks its request live, and passed_on stores what may have to be
// repeated. Results of copies leave short signatures in copy_ran, which spot_check later compares
// with received ones. session_ended takes the book away and splits its requests into forgotten,
// kept and held, and time_passed settles the held ones. The set of live requests is shared by all
// sessions.
FrameTask frame_task(const HiddenFrameHeader& header, std::size_t window, std::size_t windows,
                     bool live_here) {
  if (window >= windows) return FrameTask::no_window;
  const bool copy = header.flags & kCopy;
  // The order of these tests decides frames with several flags: a spot check is handled as one
  // even when it is also a copy, and a lost-cache marker or control frame never reaches the test
  // for live requests.
  if (header.flags & kSpotCheck) return FrameTask::check_spot;
  if (header.flags & kCacheLost) return copy ? FrameTask::ignore : FrameTask::pass_marker;
  if (header.flags & kControl) return FrameTask::control;
  if (copy && live_here) return FrameTask::ignore;
  return header.flags & kTokens ? FrameTask::run_tokens : FrameTask::run_rows;
}

// A takeover count that has moved on from `ended` makes this false, even with frames still stored.
bool resend_after_next_link_ended(std::uint64_t takeovers_now, std::uint64_t ended,
                                  bool link_closed, bool frames_passed_on) {
  return takeovers_now == ended && link_closed && frames_passed_on;
}

// Puts each seen request in one list at most; one that another session has seen goes in none. With
// seen {1, 2, 3}, keep_flagged {2} and 3 seen elsewhere, 1 is forgotten and 2 kept; under `hold`
// both are held instead, as (1, false) and (2, true), so the keep flag survives the wait.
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

// ---------------------------------------------------------------------------------------------
// Result signatures.

namespace tavrin::ring {

namespace {

// Rebuilds the bits with the exponent's bias moved from 15 to 127: 0x3C00 has exponent 15, which
// becomes 127, giving 1.0.
float half_to_float(std::uint16_t h) {
  const std::uint32_t sign = static_cast<std::uint32_t>(h & 0x8000) << 16;
  std::uint32_t exp = (h >> 10) & 0x1F;
  std::uint32_t mant = h & 0x3FF;
  std::uint32_t bits;
  if (exp == 0) {
    if (mant == 0) {
      bits = sign;
    } else {  // subnormal: normalise
      // Starts at the smallest normal exponent and lowers it once per shift until the implicit bit
      // appears. For 0x0001 that is ten shifts, 113 down to 103, giving 2^-24.
      exp = 127 - 15 + 1;
      while (!(mant & 0x400)) {
        mant <<= 1;
        --exp;
      }
      mant &= 0x3FF;
      bits = sign | (exp << 23) | (mant << 13);
    }
  } else if (exp == 0x1F) {
    // Infinity has a zero mantissa and stays infinity; a NaN keeps its mantissa bits and stays
    // NaN.
    bits = sign | 0x7F800000u | (mant << 13);
  } else {
    bits = sign | ((exp + 127 - 15) << 23) | (mant << 13);
  }
  return std::bit_cast<float>(bits);
}

// The format is the upper half of a 32-bit float, so a shift is enough: 0x3F80 becomes 0x3F800000,
// which is 1.0.
float bf16_to_float(std::uint16_t h) {
  return std::bit_cast<float>(static_cast<std::uint32_t>(h) << 16);
}

float get_f32(const std::uint8_t* p) {
  return std::bit_cast<float>(boost::endian::load_little_u32(p));
}

}  // namespace

// Both the choice of sampled frames and the signs in a signature come from this, so changing a
// constant makes signatures incomparable with those computed before.
std::uint64_t splitmix64(std::uint64_t x) {
  std::uint64_t z = x + 0x9e3779b97f4a7c15ULL;
  z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
  z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
  return z ^ (z >> 31);
}

// Depends on the frame's numbers alone, so the same frame gets the same answer wherever it is
// asked. Six low bits must be zero, which picks about one frame in 64. The shift keeps `generated`
// clear of the bits of `position`.
bool frame_sampled(DType wire, std::uint64_t request, std::uint32_t generated,
                   std::uint32_t position) {
  if (wire == DType::I8) return false;
  const std::uint64_t x = (static_cast<std::uint64_t>(generated) << 32) ^ request ^ position;
  return (splitmix64(x) & 63) == 0;
}

// Boils a result down to 16 signed sums of its values, so that two results can be compared without
// sending either whole. Types without a decoder here, and F8 rows that fail to decode, give
// nothing.
std::optional<ResultSignature> result_signature(std::span<const std::uint8_t> payload, DType dtype,
                                                std::uint32_t hidden_size) {
  std::vector<float> values;
  switch (dtype) {
    case DType::F32:
      values.resize(payload.size() / 4);
      for (std::size_t i = 0; i < values.size(); ++i) values[i] = get_f32(payload.data() + 4 * i);
      break;
    case DType::F16:
    case DType::Bf16:
      values.resize(payload.size() / 2);
      for (std::size_t i = 0; i < values.size(); ++i) {
        const auto h = boost::endian::load_little_u16(payload.data() + 2 * i);
        values[i] = dtype == DType::F16 ? half_to_float(h) : bf16_to_float(h);
      }
      break;
    case DType::F8E4M3: {
      auto decoded = protocol::decode_f8_rows(payload, hidden_size);
      if (!decoded) return std::nullopt;
      values = std::move(*decoded);
      break;
    }
    default: return std::nullopt;
  }
  std::array<double, 16> acc{};
  for (std::size_t i = 0; i < values.size(); ++i) {
    const double v = values[i];
    const std::uint64_t h = splitmix64(i);
    // Bit j of the hash of index i decides whether value i is added to or subtracted from sum j.
    // The signs depend on the index only, so equal rows give equal sums.
    for (int j = 0; j < 16; ++j) acc[j] += (h >> j & 1) ? v : -v;
  }
  // Dividing by the root of the count keeps sums of long and short results on a similar scale: 4
  // values are scaled by 1/2. The floor of 1 avoids dividing by zero on an empty payload.
  const double scale =
      1.0 / std::sqrt(static_cast<double>(std::max<std::size_t>(values.size(), 1)));
  ResultSignature s;
  for (int j = 0; j < 16; ++j) s.values[j] = static_cast<float>(acc[j] * scale);
  return s;
}

// Allows a distance of 5% of the received signature's length, so the arguments are not
// interchangeable. With 16 received values of 1.0 the length is 4 and the limit 0.2, which is
// every value off by 0.05 or a single one by 0.2. The tiny floor keeps the limit above zero for an
// all-zero signature.
bool signatures_match(const ResultSignature& own, const ResultSignature& received) {
  double d = 0, r = 0;
  for (int j = 0; j < 16; ++j) {
    const double diff = static_cast<double>(own.values[j]) - received.values[j];
    d += diff * diff;
    r += static_cast<double>(received.values[j]) * received.values[j];
  }
  return std::sqrt(d) <= std::max(std::sqrt(r), 1.1920928955078125e-7) * 0.05;
}

// ---------------------------------------------------------------------------------------------
// The sessions' bookkeeping.

SessionCore::Book* SessionCore::find(std::uint64_t session) {
  // Unlike sessions_[session], this never creates a book, so a late result for an ended session
  // does not bring it back.
  auto it = sessions_.find(session);
  return it == sessions_.end() ? nullptr : &it->second;
}

const SessionCore::Book* SessionCore::find(std::uint64_t session) const {
  auto it = sessions_.find(session);
  return it == sessions_.end() ? nullptr : &it->second;
}

FrameTask SessionCore::frame_arrived(std::uint64_t session, const HiddenFrameHeader& header,
                                     std::size_t window) {
  auto& book = sessions_[session];
  const std::uint64_t request = header.request_id;
  stranded_.adopt(request);
  const FrameTask task = frame_task(header, window, setup_.windows, live_.contains(request));
  // Leaves before the request is marked as seen, so the session's end will not settle it on
  // account of this frame.
  if (task == FrameTask::no_window) return task;
  book.seen.insert(request);
  if (!(header.flags & kCopy)) {
    // The frames of the request's earlier steps that this node passed on have gone round.
    if (auto it = book.forwarded.find(request); it != book.forwarded.end()) {
      // Only strictly earlier steps go: a frame of step 5 drops stored steps 3 and 4 but keeps
      // those of 5. Copies do not get here, so they release nothing.
      std::erase_if(it->second,
                    [&](const ForwardedFrame& f) { return f.header.step < header.step; });
      // An empty list must go with its entry, because next_link_ended takes a non-empty map to
      // mean there are frames to repeat.
      if (it->second.empty()) book.forwarded.erase(it);
    }
  }
  return task;
}

SessionCore::Admission SessionCore::open(Book& book, bool copy) {
  Admission a;
  // The mirror opens with the session's first frame, on the live node only.
  if (!book.mirror_opened) {
    // Set for a copy as well, so a session whose first admitted frame is a copy opens no mirror
    // later.
    book.mirror_opened = true;
    a.open_mirror = !copy;
  }
  return a;
}

// The keep flag is recorded for copies too, but only a frame that is not a copy makes the request
// live. From then on frame_task ignores copies of it in any session, and ran_live weighs in the
// decision at the session's end.
SessionCore::Admission SessionCore::frame_admitted(std::uint64_t session,
                                                   const HiddenFrameHeader& header) {
  auto& book = sessions_[session];
  const bool copy = header.flags & kCopy;
  if (header.flags & kKeep) book.keep_flagged.insert(header.request_id);
  Admission a = open(book, copy);
  if (!copy) {
    live_.insert(header.request_id);
    book.ran_live = true;
    a.live = true;
  }
  return a;
}

// A failed fork still uses up the session's one chance to open the mirror, but leaves the request
// out of the live set.
SessionCore::Admission SessionCore::fork_ran(std::uint64_t session, const HiddenFrameHeader& header,
                                             bool forked) {
  auto& book = sessions_[session];
  if (header.flags & kCopy) return {};
  Admission a = open(book, false);
  if (forked) {
    live_.insert(header.request_id);
    book.ran_live = true;
    a.live = true;
  }
  return a;
}

// Stored frames stay until a later step of the same request arrives or the session ends. Without a
// next replica nothing is stored.
void SessionCore::passed_on(std::uint64_t session, const HiddenFrameHeader& header, Bytes payload,
                            std::uint32_t layer) {
  if (!setup_.next_replica) return;
  auto* book = find(session);
  if (!book) return;
  book->forwarded[header.request_id].push_back(ForwardedFrame{header, std::move(payload), layer});
}

std::vector<ForwardedFrame> SessionCore::to_send_again(std::uint64_t session) const {
  std::vector<ForwardedFrame> out;
  const auto* book = find(session);
  if (!book) return out;
  for (const auto& [request, frames] : book->forwarded) {
    for (const auto& f : frames) {
      out.push_back(f);
      // The flag goes on the outgoing copy only; the stored frame stays as it was and can be sent
      // again.
      out.back().header.flags = static_cast<std::uint16_t>(f.header.flags | kResent);
    }
  }
  return out;
}

std::vector<ForwardedFrame> SessionCore::next_link_ended(std::uint64_t session, std::uint64_t ended,
                                                         std::uint64_t takeovers_now,
                                                         bool closed) const {
  const auto* book = find(session);
  if (!book ||
      !resend_after_next_link_ended(takeovers_now, ended, closed, !book->forwarded.empty()))
    return {};
  return to_send_again(session);
}

void SessionCore::copy_ran(std::uint64_t session, const HiddenFrameHeader& header,
                           std::span<const std::uint8_t> result) {
  auto* book = find(session);
  if (!book) return;
  if (!setup_.check_all &&
      !frame_sampled(setup_.wire, header.request_id, header.step, header.position))
    return;
  // At the limit new results go unrecorded until spot_check takes signatures out.
  if (book->signatures.size() >= kSignatureLimit) return;
  if (auto sig = result_signature(result, setup_.wire, setup_.hidden_size))
    book->signatures[FrameKey{header.request_id, header.step, header.position}] = *sig;
}

// An empty answer means there was nothing to compare, which is different from false, a mismatch.
std::optional<bool> SessionCore::spot_check(std::uint64_t session, const HiddenFrameHeader& header,
                                            std::span<const std::uint8_t> payload) {
  auto* book = find(session);
  if (!book) return std::nullopt;
  auto it = book->signatures.find(FrameKey{header.request_id, header.step, header.position});
  if (it == book->signatures.end()) return std::nullopt;
  const ResultSignature own = it->second;
  // Each signature serves one check. It is removed before the payload's size is tested, so a
  // payload of the wrong size uses it up too.
  book->signatures.erase(it);
  // 16 floats of 4 bytes each.
  if (payload.size() != 64) return std::nullopt;
  ResultSignature received;
  for (int j = 0; j < 16; ++j) received.values[j] = get_f32(payload.data() + 4 * j);
  return signatures_match(own, received);
}

bool SessionCore::seen_elsewhere(std::uint64_t session, std::uint64_t request) const {
  return std::any_of(sessions_.begin(), sessions_.end(), [&](const auto& e) {
    return e.first != session && e.second.seen.contains(request);
  });
}

// An id left behind here would make frame_task go on ignoring copies of that request.
void SessionCore::forget_live(const std::set<std::uint64_t>& forget) {
  // Forgotten requests are done: the set of live requests lets them go too.
  for (auto id : forget) live_.erase(id);
}

std::optional<SessionCore::Settle> SessionCore::session_ended(std::uint64_t session, bool clean,
                                                              TimePoint now) {
  auto it = sessions_.find(session);
  if (it == sessions_.end()) return std::nullopt;
  Book book = std::move(it->second);
  // The book is out of the map before anything is settled, so a second call for the same session
  // returns nothing.
  sessions_.erase(it);
  Settle out;
  if (setup_.check_all && clean)
    for (const auto& [key, sig] : book.signatures) out.unchecked.push_back(key.request);
  // Conversations that another session may yet carry on are held a while, not kept for good: a
  // session of copies whose live node went would otherwise keep the caches of answers that ended
  // before anything came to this node in that node's place.
  const bool hold =
      at_session_end(clean, book.ran_live, setup_.several_previous) == AtSessionEnd::hold;
  auto settled = settle_session(book.seen, book.keep_flagged, hold,
                                [&](std::uint64_t id) { return seen_elsewhere(session, id); });
  // Held requests are in neither list of the returned value; they come out of time_passed once
  // they expire.
  for (const auto& [id, keep] : settled.held) stranded_.hold(id, keep, now);
  out.forget = std::move(settled.forgotten);
  out.keep = std::move(settled.kept);
  forget_live(out.forget);
  return out;
}

// Held requests are released only through this call, so it has to be made repeatedly, and the
// caller has to act on both lists.
SessionCore::Settle SessionCore::time_passed(TimePoint now) {
  auto expired = stranded_.expire(now);
  Settle out;
  out.forget = std::move(expired.forget);
  out.keep = std::move(expired.keep);
  forget_live(out.forget);
  return out;
}

}  // namespace tavrin::ring

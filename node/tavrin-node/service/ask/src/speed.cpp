// The answer speed of the rings headed on this device and the choice of a ring by it.
#include "tavrin/service/ask/speed.hpp"

#include <algorithm>

namespace tavrin::service::ask {

// Turns the finished answers of a ring into one speed and picks a ring by load and speed.
// record_answer trims old samples as new ones come in, and ring_speed still skips stale ones,
// since an idle ring gets no trimming. Speed is total tokens over total time: 100 tokens in 1 s
// and 100 in 4 s give 40 per second, not 62.5.
RingSpeed ring_speed(const std::deque<SpeedSample>& samples, std::int64_t now_ms) {
  std::uint64_t tokens = 0;
  std::uint64_t ms = 0;
  for (const auto& s : samples) {
    if (s.at_ms < now_ms - kSpeedWindowMs) continue;
    tokens += s.tokens;
    ms += s.ms;
  }
  RingSpeed out;
  out.tokens = static_cast<double>(tokens);
  if (ms > 0)
    out.tokens_per_second = static_cast<double>(tokens) * 1000.0 / static_cast<double>(ms);
  return out;
}

void record_answer(std::deque<SpeedSample>& samples, SpeedSample answer) {
  // Without this floor, a lone answer timed at 0 ms would make ring_speed report zero.
  answer.ms = std::max<std::uint64_t>(answer.ms, 1);
  const std::int64_t oldest = answer.at_ms - kSpeedWindowMs;
  samples.push_back(answer);
  while (!samples.empty() && samples.front().at_ms < oldest) samples.pop_front();
}

std::vector<HeadSpeed> head_speeds(const HeadTable& table, std::int64_t now_ms) {
  std::vector<HeadSpeed> out;
  out.reserve(table.size());
  for (const auto& [ring, record] : table) {
    const auto speed =
        record.speed.with([&](const auto& samples) { return ring_speed(samples, now_ms); });
    out.push_back(HeadSpeed{speed.tokens_per_second, ring, record.waiting});
  }
  return out;
}

std::optional<std::uint32_t> choose_ring(std::span<const HeadSpeed> rings) {
  const HeadSpeed* best = nullptr;
  for (const auto& r : rings) {
    // A slow ring with nothing waiting beats a fast one with a question waiting.
    if (!best || r.waiting < best->waiting ||
        (r.waiting == best->waiting &&
         (r.tokens_per_second > best->tokens_per_second ||
          (r.tokens_per_second == best->tokens_per_second && r.ring < best->ring))))
      best = &r;
  }
  if (!best) return std::nullopt;
  return best->ring;
}

}  // namespace tavrin::service::ask

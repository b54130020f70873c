#pragma once
// How fast the rings headed on this device answer: per ring a record of its answers in the last
// five minutes, the rate they were generated at, and the ring a question should go to.
#include <cstdint>
#include <deque>
#include <map>
#include <optional>
#include <span>
#include <vector>

#include "tavrin/service/status/named.hpp"

namespace tavrin::service::ask {

// Only answers at most this old count.
inline constexpr std::int64_t kSpeedWindowMs = 300'000;

// One answered question.
struct SpeedSample {
  std::int64_t at_ms = 0;    // Unix ms of the answer
  std::uint64_t tokens = 0;  // tokens generated
  std::uint64_t ms = 0;      // how long the answer took
};

// A ring headed on this device.
struct HeadRecord {
  std::uint64_t plan_version = 0;
  std::uint32_t waiting = 0;                              // questions in its queue
  status::Named<std::deque<SpeedSample>> speed{"speed"};  // oldest first
};
// By ring number; 0 is the ring of the cluster's plan.
using HeadTable = std::map<std::uint32_t, HeadRecord>;

struct RingSpeed {
  double tokens_per_second = 0;  // while the ring works: tokens over the time its answers took
  double tokens = 0;             // tokens in the window
};
RingSpeed ring_speed(const std::deque<SpeedSample>& samples, std::int64_t now_ms);

// Adds a finished answer (at least 1 ms long) and forgets the answers older than the window.
void record_answer(std::deque<SpeedSample>& samples, SpeedSample answer);

struct HeadSpeed {
  double tokens_per_second = 0;
  std::uint32_t ring = 0;
  std::uint32_t waiting = 0;
  friend bool operator==(const HeadSpeed&, const HeadSpeed&) = default;
};
// One entry per ring, in ring order; takes each ring's "speed" lock.
std::vector<HeadSpeed> head_speeds(const HeadTable& table, std::int64_t now_ms);

// The ring to ask: the fewest questions waiting, then the fastest, then the lowest number.
std::optional<std::uint32_t> choose_ring(std::span<const HeadSpeed> rings);

}  // namespace tavrin::service::ask

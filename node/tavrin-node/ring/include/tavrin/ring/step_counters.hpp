#pragma once
// The process's counters of the engine calls that run ring steps: what the statistics line, the
// node's measurements and the planner read.
#include <atomic>
#include <cstddef>
#include <cstdint>

#include "tavrin/ring/task.hpp"

namespace tavrin::ring {

// Process-wide step counters.
struct StepCounters {
  std::atomic<double> tokens_per_call{1.0};
  std::atomic<std::uint64_t> computed_tokens{0};
  std::atomic<std::uint64_t> compute_us{0};
  std::atomic<std::uint64_t> single_calls{0};
  std::atomic<std::uint64_t> single_us{0};
  std::atomic<std::uint64_t> engine_calls{0};
  std::atomic<std::uint64_t> engine_steps{0};
};
StepCounters& step_counters();

// Records one engine call of `tokens` tokens whose largest step had `largest`; returns the
// elapsed microseconds since `start`.
std::uint64_t record_step_time(std::uint32_t tokens, std::uint32_t largest,
                               Clock::time_point start);
// record_step_time, then engine_calls += 1 and engine_steps += steps.
void record_run(std::uint32_t tokens, std::uint32_t largest, std::size_t steps,
                Clock::time_point start);

}  // namespace tavrin::ring

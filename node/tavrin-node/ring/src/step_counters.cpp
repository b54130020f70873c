// The process's counters of the engine calls that run ring steps.
#include "tavrin/ring/step_counters.hpp"

#include <chrono>

namespace tavrin::ring {

StepCounters& step_counters() {
  static StepCounters counters;
  return counters;
}

std::uint64_t record_step_time(std::uint32_t tokens, std::uint32_t largest,
                               Clock::time_point start) {
  auto& c = step_counters();
  // A moving average in which each call weighs 1/64: from 8, a call of 72 tokens gives 8 + 64 / 64
  // = 9. When another thread changed the value, the failed exchange reloads `old` and the sum is
  // made again.
  if (largest < 10) {
    double old = c.tokens_per_call.load();
    while (!c.tokens_per_call.compare_exchange_weak(
        old, old + (static_cast<double>(tokens) - old) / 64.0)) {}
  }
  const auto elapsed = Clock::now() - start;
  // A negative duration counts as 0; cast to unsigned it would add a huge number to the totals.
  const auto us = elapsed.count() < 0
                      ? 0
                      : std::chrono::duration_cast<std::chrono::microseconds>(elapsed).count();
  const auto micros = static_cast<std::uint64_t>(us);
  c.computed_tokens += tokens;
  c.compute_us += micros;
  if (largest == 1) {
    c.single_calls += 1;
    c.single_us += micros;
  }
  return micros;
}

// Calls record_step_time itself, so a caller that used both would count the tokens and time twice.
void record_run(std::uint32_t tokens, std::uint32_t largest, std::size_t steps,
                Clock::time_point start) {
  record_step_time(tokens, largest, start);
  step_counters().engine_calls += 1;
  step_counters().engine_steps += steps;
}

}  // namespace tavrin::ring

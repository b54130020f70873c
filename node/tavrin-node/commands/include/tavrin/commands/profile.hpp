#pragma once
// What this device measures of its own processor and memory: bytes read from memory per second
// and single-precision floating-point operations per second, each summed over the measuring
// threads. The measurement keeps its threads busy for its whole duration: run it on a thread that
// may block.
#include <chrono>
#include <cstdint>

namespace tavrin::commands {

struct DeviceProfile {
  double memory = 0;   // bytes read per second
  double compute = 0;  // floating-point operations per second
};

// The share of a measurement's duration that each of its two halves runs for: half the whole
// seconds, half the nanoseconds, and half a second more when the whole seconds are odd.
std::chrono::nanoseconds half_duration(std::chrono::nanoseconds duration);

// Memory first, then compute, each on `threads` threads started together (0 counts as 1) for half
// of `duration`; the two never overlap. Blocks the calling thread.
DeviceProfile measure_device(std::uint32_t threads, std::chrono::nanoseconds duration);

// The start-up's measurement: two seconds, one for each half. Tests that start services by the
// hundred shorten it with TAVRIN_TEST_MEASURE_MS, from 10 to 2,000 ms; anything else there leaves
// the two seconds. Read once.
DeviceProfile measure_device_blocking(std::uint32_t threads);

}  // namespace tavrin::commands

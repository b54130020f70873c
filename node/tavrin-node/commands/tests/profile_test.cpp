#include "tavrin/commands/profile.hpp"

#include <gtest/gtest.h>

#include <chrono>

namespace tavrin::commands {
namespace {

using namespace std::chrono_literals;

TEST(DeviceProfile, EachHalfGetsHalfTheDuration) {
  const std::pair<std::chrono::nanoseconds, std::chrono::nanoseconds> cases[] = {
      {2s, 1s}, {3s, 1500ms}, {0s, 0ns}, {1s, 500ms}, {1s + 3ns, 500ms + 1ns}, {4s + 200ms, 2s + 100ms},
  };
  for (const auto& [whole, half] : cases) EXPECT_EQ(half_duration(whole).count(), half.count()) << whole.count();
}

// Zero threads still measure (with one); both halves run, one after the other, for about their
// share of the time, and give rates above zero.
TEST(DeviceProfile, MeasuresMemoryThenCompute) {
  for (std::uint32_t threads : {0u, 2u}) {
    const auto start = std::chrono::steady_clock::now();
    const DeviceProfile profile = measure_device(threads, 100ms);
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_GT(profile.memory, 0) << threads;
    EXPECT_GT(profile.compute, 0) << threads;
    EXPECT_GE(took, 100ms) << threads;
  }
  // No time to measure in gives nothing, rather than a division by zero.
  const DeviceProfile none = measure_device(1, 0ns);
  EXPECT_EQ(none.memory, 0);
  EXPECT_EQ(none.compute, 0);
}

}  // namespace
}  // namespace tavrin::commands

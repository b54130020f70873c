#include "tavrin/device/profile.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "tavrin/test_support/temp_folder.hpp"

namespace tavrin::device {
namespace {

using namespace std::chrono_literals;

TEST(DeviceProfile, EachHalfGetsHalfTheDuration) {
  const std::pair<std::chrono::nanoseconds, std::chrono::nanoseconds> cases[] = {
      {2s, 1s},
      {3s, 1500ms},
      {0s, 0ns},
      {1s, 500ms},
      {1s + 3ns, 500ms + 1ns},
      {4s + 200ms, 2s + 100ms},
  };
  for (const auto& [whole, half] : cases)
    EXPECT_EQ(half_duration(whole).count(), half.count()) << whole.count();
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

// A kept profile comes back only for the processor and threads it was measured on; a file that is
// damaged, too long, or holds rates no measurement gives is no profile, and the start measures.
TEST(DeviceProfile, AKeptProfileServesOnlyWhatItWasMeasuredOn) {
  test_support::TempFolder dir;
  const ProfileBasis basis{"Ryzen 7 7840U", 8};
  EXPECT_FALSE(read_kept_profile(dir.path, basis)) << "nothing kept yet";
  ASSERT_TRUE(keep_profile(dir.path, basis, DeviceProfile{4.5e10, 2.25e11}));
  const auto kept = read_kept_profile(dir.path, basis);
  ASSERT_TRUE(kept);
  EXPECT_EQ(kept->memory, 4.5e10);
  EXPECT_EQ(kept->compute, 2.25e11);
  EXPECT_FALSE(read_kept_profile(dir.path, ProfileBasis{"Ryzen 7 7840U", 4}));
  EXPECT_FALSE(read_kept_profile(dir.path, ProfileBasis{"Core i5-1235U", 8}));

  const std::string file = (dir.path / kProfileFile).string();
  for (const std::string& text : {
           std::string("{\"cpu_model\":\"Ryzen 7 7840U\",\"threads\":8,\"memory\":4.5e10"),
           std::string(
               "{\"cpu_model\":\"Ryzen 7 7840U\",\"threads\":8,\"memory\":0,\"compute\":1}"),
           std::string(
               "{\"cpu_model\":\"Ryzen 7 7840U\",\"threads\":-8,\"memory\":1,\"compute\":1}"),
           std::string(
               "{\"cpu_model\":\"Ryzen 7 7840U\",\"threads\":8,\"memory\":\"1\",\"compute\":1}"),
           std::string("[1,2]"),
           "{\"cpu_model\":\"" + std::string(5000, 'x') +
               "\",\"threads\":8,\"memory\":1,\"compute\":1}",
       }) {
    test_support::write_all(file, text);
    EXPECT_FALSE(read_kept_profile(dir.path, basis)) << text.substr(0, 80);
  }
}

}  // namespace
}  // namespace tavrin::device

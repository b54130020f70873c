#pragma once
// What this device measures of its own processor and memory: bytes read from memory per second
// and single-precision floating-point operations per second, each summed over the measuring
// threads. The measurement keeps its threads busy for its whole duration: run it on a thread that
// may block.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "tavrin/common/error.hpp"

namespace tavrin::device {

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

// The start-up's measurement: two seconds, one for each half.
DeviceProfile measure_device_blocking(std::uint32_t threads);

// What a profile was measured on. The processor does not change between two starts of a device,
// so a start on the same processor with the same number of threads reuses the profile kept in the
// data folder rather than keep every core busy for two seconds again; anything else is measured.
struct ProfileBasis {
  std::string cpu_model;
  std::uint32_t threads = 0;
  bool operator==(const ProfileBasis&) const = default;
};

// The kept profile's file in the data folder.
inline constexpr std::string_view kProfileFile = "device-profile.json";

// The profile kept in `data` when it was measured on `basis`; none when there is none, it does
// not read as one, or it was measured on something else.
std::optional<DeviceProfile> read_kept_profile(const std::filesystem::path& data,
                                               const ProfileBasis& basis);
// Keeps the profile in `data`, replacing the file whole.
[[nodiscard]] Result<void> keep_profile(const std::filesystem::path& data,
                                        const ProfileBasis& basis, const DeviceProfile& profile);

}  // namespace tavrin::device

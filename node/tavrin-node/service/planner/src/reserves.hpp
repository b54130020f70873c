#pragma once
// Figures the planner's parts share: what a device keeps for itself, and the range of a learned
// layer ratio.
#include <cstdint>

namespace tavrin::service::planner {

inline constexpr std::uint64_t kGpuReserveBytes = 402653184;     // 384 MiB kept free on a GPU
inline constexpr std::uint64_t kMemoryReserveBytes = 201326592;  // 192 MiB kept free in main memory
inline constexpr double kMinRatio = 0.25;
inline constexpr double kMaxRatio = 50.0;

}  // namespace tavrin::service::planner

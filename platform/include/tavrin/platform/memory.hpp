#pragma once
// How much memory this process may still take.
#include <cstdint>

namespace tavrin::platform {

// The system's available memory, capped by this process's own data limit (which plays the part
// of a job's memory limit); the one that is known when the other is not, 0 when neither is.
[[nodiscard]] std::uint64_t memory_available_to_process();

}  // namespace tavrin::platform

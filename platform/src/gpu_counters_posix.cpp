// GPU memory counters on POSIX systems: there are none to read. (The Vulkan memory-budget
// extension would need a Vulkan instance and device made on every reading, which is not the
// light, once-a-second reading the callers expect.)
#include "tavrin/platform/gpu_counters.hpp"

namespace tavrin::platform {

std::vector<CounterInstance> gpu_counter_query(std::string_view) { return {}; }

std::optional<std::uint64_t> adapter_gpu_memory_in_use() { return std::nullopt; }

}  // namespace tavrin::platform

#pragma once
// The system's counters of GPU memory in use. Windows keeps them as performance counters: the
// dedicated usage of "GPU Process Memory" per process and memory segment, and of "GPU Adapter
// Memory" per adapter. Other systems have no such counters and give nothing.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tavrin::platform {

struct CounterInstance {
  std::string name;
  std::uint64_t value = 0;
};

// Every instance of a counter path with its value; empty when the counter cannot be read.
std::vector<CounterInstance> gpu_counter_query(std::string_view counter_path);
// The largest dedicated memory in use over the adapters; none when it cannot be read.
std::optional<std::uint64_t> adapter_gpu_memory_in_use();

}  // namespace tavrin::platform

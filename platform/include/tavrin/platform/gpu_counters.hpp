#pragma once
// The system's counters of GPU memory in use. Windows keeps them as performance counters: the
// dedicated usage of "GPU Process Memory" per process and memory segment, and of "GPU Adapter
// Memory" per adapter. Linux has no per-process counter; its AMD driver counts each card's video
// memory in use.
#include <cstdint>
#include <filesystem>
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
// Linux: the largest "mem_info_vram_used" of the cards in a folder laid out as /sys/class/drm;
// none when no card there counts it.
std::optional<std::uint64_t> drm_vram_in_use(const std::filesystem::path& drm_class);

}  // namespace tavrin::platform

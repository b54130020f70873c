#pragma once
// The system's counters of GPU memory in use. Windows keeps them as performance counters: the
// dedicated usage of "GPU Process Memory" per process and memory segment, and of "GPU Adapter
// Memory" per adapter. On Linux the kernel's DRM drivers (amdgpu, i915, xe and others) tell the
// memory of each client in the fdinfo of its open device file; the same two counter paths answer
// with those, summed per process and adapter, and the AMD driver also counts each card's video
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

// Every instance of a counter path with its value; empty when the counter cannot be read. On
// Linux, "\GPU Process Memory(*)\Dedicated Usage" has an instance "pid_{pid}_adapter_{adapter}"
// for each process and adapter of the DRM fdinfo reading, and "\GPU Adapter Memory(*)\Dedicated
// Usage" one per adapter (its clients' sum) when every process could be read; other paths give
// nothing.
std::vector<CounterInstance> gpu_counter_query(std::string_view counter_path);
// The largest dedicated memory in use over the adapters; none when it cannot be read.
std::optional<std::uint64_t> adapter_gpu_memory_in_use();
// Linux: the largest "mem_info_vram_used" of the cards in a folder laid out as /sys/class/drm;
// none when no card there counts it.
std::optional<std::uint64_t> drm_vram_in_use(const std::filesystem::path& drm_class);

// One DRM client as its fdinfo tells it: the adapter ("drm-pdev", the device's PCI address, else
// the "drm-driver" name), the client's id ("drm-client-id"; several files, and the processes that
// inherit them, may share one client) and the GPU memory it holds. That is the sum of its device
// memory regions ("vram", "local0" and the like), or of its "system" regions on an adapter that
// has none (an integrated GPU, whose memory is the system's), each region's "drm-total-" figure
// or else the older "drm-memory-" one. None when the text is not a DRM client's.
struct DrmClient {
  std::string adapter;
  std::optional<std::uint64_t> id;
  std::uint64_t bytes = 0;
};
std::optional<DrmClient> parse_drm_fdinfo(std::string_view fdinfo);

// The GPU memory that each process holds on each adapter, its clients counted once each.
struct DrmProcessMemory {
  std::uint32_t pid = 0;
  std::string adapter;
  std::uint64_t bytes = 0;
};
struct DrmMemoryReading {
  std::vector<DrmProcessMemory> processes;  // by process id, then adapter
  // Whether the open files of every process could be read: a sum per adapter holds all of its
  // memory only then (another user's processes are closed to us).
  bool complete = true;
};
// The reading of a folder laid out as /proc: the fdinfo of every file a process has open under
// /dev/dri or /dev/accel.
DrmMemoryReading drm_process_memory(const std::filesystem::path& proc);

}  // namespace tavrin::platform

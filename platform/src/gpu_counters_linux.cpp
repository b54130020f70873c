// GPU memory in use on Linux. There are no performance counters as on Windows; the kernel's AMD
// driver counts each card's video memory in use under /sys/class/drm ("mem_info_vram_used", in
// bytes), and that is read. Other drivers count nothing there, and a reading that is not there
// gives none rather than a guess. The engine's device list adds what the Vulkan driver says is
// left (its memory-budget extension) where the GPUs are detected and a ring plans its windows.
#include "tavrin/platform/gpu_counters.hpp"

#include <algorithm>
#include <charconv>
#include <fstream>
#include <string>
#include <system_error>

namespace tavrin::platform {
namespace fs = std::filesystem;

std::vector<CounterInstance> gpu_counter_query(std::string_view) { return {}; }

std::optional<std::uint64_t> drm_vram_in_use(const fs::path& drm_class) {
  std::optional<std::uint64_t> largest;
  std::error_code ec;
  for (fs::directory_iterator it(drm_class, ec), end; !ec && it != end; it.increment(ec)) {
    // card0, card1, ...; their connectors (card0-DP-1) and render nodes share the device's file.
    const std::string name = it->path().filename().string();
    if (!name.starts_with("card") || name.find('-') != std::string::npos) continue;
    std::ifstream in(it->path() / "device" / "mem_info_vram_used");
    std::string text;
    if (!(in >> text)) continue;
    std::uint64_t bytes = 0;
    const auto [end_of, err] = std::from_chars(text.data(), text.data() + text.size(), bytes);
    if (err != std::errc() || end_of != text.data() + text.size()) continue;
    largest = std::max(largest.value_or(0), bytes);
  }
  return largest;
}

std::optional<std::uint64_t> adapter_gpu_memory_in_use() {
  return drm_vram_in_use("/sys/class/drm");
}

}  // namespace tavrin::platform

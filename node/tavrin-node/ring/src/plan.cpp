// The plan of a ring's start on a node: the engine's region, the GPU and its layers, the head's
// windows. The start itself is in start_engine.cpp.
#include "tavrin/ring/plan.hpp"

#include <algorithm>
#include <limits>

namespace tavrin::ring {

using namespace engine_host;

namespace {

constexpr std::uint64_t kAreaSlack = 65536;

}  // namespace

// Parallel 1 gives 0 even with own_caches; parallel 4 gives 4 only with it.
std::uint32_t window_conversations(const RingSettings& s) {
  return s.own_caches && s.parallel > 1 ? s.parallel : 0;
}

std::string backend_name(std::int32_t backend) {
  static constexpr const char* names[] = {"unspecified", "cpu",    "cuda",    "hip",   "vulkan",
                                          "metal",       "opencl", "hexagon", "sycl",  "cann",
                                          "webgpu",      "mlx",    "vllm",    "sglang"};
  if (backend < 1 || backend > 13) return names[0];
  return names[backend];
}

std::uint64_t engine_area_size(const RingSettings& s, std::uint32_t abi,
                               const EngineModelInfo& model) {
  std::uint64_t rows = static_cast<std::uint64_t>(s.draft) + 1;
  std::uint64_t step = s.chunk;
  if (abi >= 8) {
    step = std::max<std::uint64_t>(s.chunk, 512);
    // Window ends are exclusive, so with 32 layers an end of 33 covers the output head.
    const bool holds_output_head =
        std::any_of(s.layers.begin(), s.layers.end(),
                    [&](const LayerWindow& w) { return w.end > model.n_layer; });
    if (holds_output_head) rows = std::max<std::uint64_t>(rows, 64);
  }
  // The larger of the two needs wins, at four bytes a value. A vocabulary of 32000 over 64 rows
  // takes 8192000 bytes, an embedding of 4096 over a step of 512 takes 8388608, so the result is
  // 8454144 with the slack.
  return std::max<std::uint64_t>(static_cast<std::uint64_t>(model.vocab_size) * rows * 4,
                                 static_cast<std::uint64_t>(model.embedding_length) * step * 4) +
         kAreaSlack;
}

// The candidates never rise, so comparing with the last entry drops every repeat: with plan set,
// 10 gives 10, 7, 5, 2, 0 and 1 gives 1, 0.
std::vector<std::uint32_t> gpu_tries(std::uint32_t m, bool plan) {
  std::vector<std::uint32_t> tries{m};
  if (plan)
    for (std::uint32_t t :
         {static_cast<std::uint32_t>(static_cast<std::uint64_t>(m) * 3 / 4), m / 2, m / 4, 0u})
      if (tries.back() != t) tries.push_back(t);
  return tries;
}

std::optional<std::size_t> pick_gpu(std::optional<std::size_t> by_name,
                                    const std::vector<EngineDevice>& devices,
                                    std::uint32_t number) {
  if (by_name) return by_name;
  // Counting starts at 1 and skips cpu devices, yet the index returned is into the whole list:
  // backends 1, 2, 1, 2 with number 2 give index 3. Number 0 matches nothing.
  std::uint32_t seen = 0;
  for (std::size_t i = 0; i < devices.size(); ++i) {
    if (devices[i].backend == 1) continue;
    if (++seen == number) return i;
  }
  return std::nullopt;
}

std::uint32_t gpu_layers_that_fit(const EngineDevice& d, std::optional<std::uint64_t> in_use,
                                  std::uint64_t bytes_per_layer, std::uint32_t planned) {
  std::uint64_t free = d.memory_free != 0 ? d.memory_free : d.memory_total;
  // Use above the total counts as nothing free; the unsigned subtraction would wrap.
  if (in_use) free = std::min(free, *in_use > d.memory_total ? 0 : d.memory_total - *in_use);
  // A tenth stays unused, and dividing first keeps the product from overflowing. With 10000 bytes
  // free and 2000 a layer, 9000 / 2000 gives 4 layers, capped by planned.
  const std::uint64_t fit =
      std::min<std::uint64_t>((free / 10 * 9) / std::max<std::uint64_t>(bytes_per_layer, 1),
                              std::numeric_limits<std::uint32_t>::max());
  return static_cast<std::uint32_t>(std::min<std::uint64_t>(fit, planned));
}

Result<void> check_head_windows(const std::vector<WindowSpec>& windows) {
  if (std::none_of(windows.begin(), windows.end(),
                   [](const WindowSpec& w) { return w.window.begin == 0; }))
    return fail("the head holds no window at layer 0");
  if (std::none_of(windows.begin(), windows.end(),
                   [](const WindowSpec& w) { return w.window.end > w.layer_count; }))
    return fail("the head must hold the output head too (layer N, e.g. N:N+1)");
  return {};
}

}  // namespace tavrin::ring

#pragma once
// What a model asks of the devices that hold it, computed from its GGUF header alone.
#include <cstdint>
#include <optional>
#include <string_view>

#include "tavrin/store/gguf.hpp"

namespace tavrin::service::planner {

struct ModelDemands {
  std::uint64_t max_layer_bytes = 0;         // the largest layer, all of its tensors
  std::uint64_t kv_layer_bytes = 0;          // one layer's cache for the planned tokens
  std::uint64_t head_bytes = 0;              // the header, the input side and unknown tensors
  std::uint64_t output_bytes = 0;            // the output side and a batch of logits
  std::uint64_t max_active_layer_bytes = 0;  // the most of one layer that a token reads
  std::uint32_t layer_count = 0;
};

// The context a plan that names none is planned for.
inline constexpr std::uint32_t kPlannedContext = 4096;
// The context a plan is planned for: its own, or the default when it names none.
inline std::uint32_t planned_context(std::uint32_t context) {
  return context == 0 ? kPlannedContext : context;
}

// Never fails: missing metadata falls back to defaults. `kv_type`: 0 f16, 1 q8_0, 2 q4_0 (any other
// value counts as 0).
ModelDemands model_demands(const store::GgufFile& file, std::uint32_t tokens, std::uint8_t kv_type);

// "{architecture}.{key}" as an integer that is not negative ("llama" when the file names none).
std::optional<std::uint64_t> arch_integer(const store::GgufFile& file, std::string_view key);

// max_active_layer_bytes / max_layer_bytes, at most 1; 1 for a model without layers.
double active_fraction(const ModelDemands& demands);

// "f16", "q8_0" or "q4_0" by code (0 for any other).
std::string_view kv_cache_name(std::uint8_t kv_type);

}  // namespace tavrin::service::planner

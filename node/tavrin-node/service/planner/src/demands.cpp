/*
 * Reads the metadata and tensor list of a GGUF file and works out how many bytes a model asks of
 * the devices that run it. model_demands sorts tensor sizes into layers, head and output by the
 * window layout, sizes the KV cache from the attention metadata, and finds from tensor names what
 * one token reads of a layer. active_fraction later turns the two layer maxima into a share. Byte
 * sums and products stop at the 64-bit maximum, so absurd metadata cannot wrap round to a small
 * demand.
 */
#include "tavrin/service/planner/demands.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>
#include <string>
#include <type_traits>
#include <vector>

#include "tavrin/store/window.hpp"

namespace tavrin::service::planner {
namespace {

// Upper bound on the tokens whose logits are charged to the output side at once.
constexpr std::uint32_t kLogitsBatch = 512;

// Quantized types include their block scale: q8_0 packs 32 values into 34 bytes (34 / 32 = 1.0625)
// and q4_0 into 18 (0.5625). The codes must match those of kv_cache_name.
double kv_element_bytes(std::uint8_t kv_type) {
  switch (kv_type) {
    case 1: return 1.0625;
    case 2: return 0.5625;
    default: return 2.0;
  }
}

// The layer number of a "blk.N..." name: N unsigned decimal, an optional leading "+".
std::optional<std::uint64_t> block_number(std::string_view name) {
  if (!name.starts_with("blk.")) return std::nullopt;
  std::string_view rest = name.substr(4);
  // Without a second dot `find` returns npos and the whole rest is kept, so "blk.7" reads as 7
  // just like "blk.7.attn".
  rest = rest.substr(0, rest.find('.'));
  // std::from_chars does not accept a leading plus, so it is removed first. A second one fails the
  // digit check below.
  if (!rest.empty() && rest.front() == '+') rest.remove_prefix(1);
  if (rest.empty()) return std::nullopt;
  for (char c : rest)
    if (c < '0' || c > '9') return std::nullopt;
  std::uint64_t n = 0;
  auto [p, ec] = std::from_chars(rest.data(), rest.data() + rest.size(), n);
  // The characters are known to be digits here, so this catches a number too large for 64 bits.
  if (ec != std::errc() || p != rest.data() + rest.size()) return std::nullopt;
  return n;
}

std::uint64_t array_count(const store::GgufFile& file, std::string_view key) {
  const store::GgufValue* v = store::gguf_metadata(file, key);
  if (!v) return 0;
  if (const auto* a = std::get_if<store::GgufArray>(v)) return a->count;
  return 0;
}

std::uint64_t saturating_mul(std::uint64_t a, std::uint64_t b) {
  std::uint64_t r = 0;
  if (__builtin_mul_overflow(a, b, &r)) return std::numeric_limits<std::uint64_t>::max();
  return r;
}

std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  std::uint64_t r = 0;
  if (__builtin_add_overflow(a, b, &r)) return std::numeric_limits<std::uint64_t>::max();
  return r;
}

}  // namespace

std::string_view kv_cache_name(std::uint8_t kv_type) {
  switch (kv_type) {
    case 1: return "q8_0";
    case 2: return "q4_0";
    default: return "f16";
  }
}

// Looks the key up under the architecture's prefix, as in "llama.attention.head_count". A missing
// key, a negative number and a value that is not an integer come back as none, which lets callers
// chain their defaults with value_or.
std::optional<std::uint64_t> arch_integer(const store::GgufFile& file, std::string_view key) {
  const std::string arch = store::gguf_architecture(file).value_or("llama");
  const store::GgufValue* v = store::gguf_metadata(file, arch + "." + std::string(key));
  if (!v) return std::nullopt;
  return std::visit(
      [](const auto& x) -> std::optional<std::uint64_t> {
        using T = std::decay_t<decltype(x)>;
        // Must be tested first: bool counts as an unsigned integral type and would otherwise be
        // read as 0 or 1.
        if constexpr (std::is_same_v<T, bool>) {
          return std::nullopt;
        } else if constexpr (std::is_integral_v<T> && std::is_unsigned_v<T>) {
          return static_cast<std::uint64_t>(x);
        } else if constexpr (std::is_integral_v<T> && std::is_signed_v<T>) {
          if (x < 0) return std::nullopt;
          return static_cast<std::uint64_t>(x);
        } else {
          return std::nullopt;
        }
      },
      *v);
}

// The share of a layer's bytes that one token reads, used to scale disk traffic. The two maxima
// are gathered in different ways, from tensor names and from the layout, hence the cap at 1.
double active_fraction(const ModelDemands& demands) {
  if (demands.max_layer_bytes == 0) return 1.0;
  return std::min(1.0, double(demands.max_active_layer_bytes) / double(demands.max_layer_bytes));
}

ModelDemands model_demands(const store::GgufFile& file, std::uint32_t tokens,
                           std::uint8_t kv_type) {
  ModelDemands d;
  // A model that does not say how many layers it has is read as one without layers: everything
  // but the header then belongs to the head.
  auto layout = store::window_layout(file);
  const std::uint32_t layers = layout ? layout->layers : 0;
  d.layer_count = layers;

  // Per-layer sizes, the head and the output side by the layer map.
  std::vector<std::uint64_t> per_layer(layers, 0);
  d.head_bytes = file.data_start;
  std::uint64_t output = 0;
  if (layout) {
    for (std::size_t i = 0; i < layout->roles.size(); ++i) {
      const std::uint64_t size = layout->ranges[i].size();
      const store::TensorRole& role = layout->roles[i];
      switch (role.kind) {
        case store::RoleKind::Layer:
          per_layer[role.layer] = saturating_add(per_layer[role.layer], size);
          break;
        case store::RoleKind::Output: output = saturating_add(output, size); break;
        case store::RoleKind::Shared:
          // A shared tensor is charged in full to both the head and the output side.
          d.head_bytes = saturating_add(d.head_bytes, size);
          output = saturating_add(output, size);
          break;
        case store::RoleKind::Input:
        case store::RoleKind::Other: d.head_bytes = saturating_add(d.head_bytes, size); break;
      }
    }
  } else {
    for (const auto& t : file.tensors) d.head_bytes = saturating_add(d.head_bytes, t.size());
  }

  // Attention shape.
  std::uint64_t heads = arch_integer(file, "attention.head_count").value_or(1);
  // The head count divides the embedding length below, so zero cannot stand.
  if (heads == 0) heads = 1;
  std::uint64_t key_length = 0;
  if (auto k = arch_integer(file, "attention.key_length")) {
    key_length = *k;
  } else {
    // For example, an embedding length of 4096 with 32 heads gives a key length of 128.
    key_length = arch_integer(file, "embedding_length").value_or(0) / heads;
  }
  const std::uint64_t value_length =
      arch_integer(file, "attention.value_length").value_or(key_length);
  const std::uint64_t kv_heads = arch_integer(file, "attention.head_count_kv").value_or(heads);

  // With 4096 tokens, 8 KV heads and key and value lengths of 128 this is 4096 * 8 * 256 = 8388608
  // elements, or 16777216 bytes per layer as f16.
  const std::uint64_t elements =
      saturating_mul(saturating_mul(tokens, kv_heads), saturating_add(key_length, value_length));
  const double kv = std::ceil(double(elements) * kv_element_bytes(kv_type));
  // 2^64 as a double: anything at or above it is out of range.
  d.kv_layer_bytes = kv >= 18446744073709551616.0 ? std::numeric_limits<std::uint64_t>::max()
                                                  : static_cast<std::uint64_t>(kv);

  const std::uint64_t vocabulary = array_count(file, "tokenizer.ggml.tokens");
  const std::uint64_t experts = arch_integer(file, "expert_count").value_or(0);
  const std::uint64_t experts_used = arch_integer(file, "expert_used_count").value_or(experts);
  const std::uint64_t batch = std::clamp<std::uint64_t>(tokens, 1, kLogitsBatch);

  // What one token reads of each layer: the experts in use of an expert tensor, all of the rest.
  std::vector<std::uint64_t> active(layers, 0);
  for (const auto& t : file.tensors) {
    auto n = block_number(t.name);
    // Tensors outside numbered layers are skipped, and so are numbers beyond the layer count,
    // which would index past `active`. Without a layout the count is 0 and nothing is added.
    if (!n || *n >= layers) continue;
    std::uint64_t size = t.size();
    if (experts != 0 && t.name.find("_exps") != std::string::npos) {
      // Multiplies before dividing, so integer division does not lose the share: 800 bytes with 2
      // of 8 experts in use give 1600 / 8 = 200.
      size = saturating_mul(size, experts_used) / experts;
    }
    active[*n] = saturating_add(active[*n], size);
  }

  // Four bytes per logit: a vocabulary of 32000 and a full batch of 512 add 65536000 bytes to the
  // output tensors.
  d.output_bytes = saturating_add(output, saturating_mul(saturating_mul(vocabulary, batch), 4));
  if (!per_layer.empty()) d.max_layer_bytes = *std::max_element(per_layer.begin(), per_layer.end());
  if (!active.empty()) d.max_active_layer_bytes = *std::max_element(active.begin(), active.end());
  return d;
}

}  // namespace tavrin::service::planner

// Small GGUF files for tests, written byte by byte.
#include "tavrin/test_support/gguf_model.hpp"

#include <cstring>
#include <random>

#include "tavrin/common/byte_order.hpp"

namespace tavrin::test_support {

// The standard fixes the sequence of mt19937, so a seed gives the same bytes on every platform.
Bytes seeded_bytes(std::size_t n, std::uint32_t seed) {
  std::mt19937 rng(seed);
  Bytes out(n);
  for (auto& b : out) b = static_cast<std::uint8_t>(rng());
  return out;
}

void GgufWriter::u32(std::uint32_t v) { append_little_u32(b, v); }
void GgufWriter::u64(std::uint64_t v) { append_little_u64(b, v); }
// The length takes eight bytes and no terminator follows, so "abc" takes 11 bytes.
void GgufWriter::str(const std::string& s) {
  u64(s.size());
  b.insert(b.end(), s.begin(), s.end());
}
// A pair is its key, a number for the value's type, then the value: 8 for a string here, 4 and 10
// for the integers below.
void GgufWriter::kv_str(const std::string& k, const std::string& v) {
  str(k);
  u32(8);
  str(v);
}
void GgufWriter::kv_u32(const std::string& k, std::uint32_t v) {
  str(k);
  u32(4);
  u32(v);
}
void GgufWriter::kv_u64(const std::string& k, std::uint64_t v) {
  str(k);
  u32(10);
  u64(v);
}

// Writes the header, the key-value pairs, the tensor descriptions and then the data, in the order
// a GGUF reader expects. The same spec and seed give the same bytes.
Bytes make_gguf(const TestModelSpec& spec, std::uint32_t seed) {
  std::vector<TestTensor> ts = spec.tensors;
  if (ts.empty()) {
    ts.push_back({"token_embd.weight", {64, 16}});
    for (std::uint32_t l = 0; l < spec.layers; ++l) {
      ts.push_back({"blk." + std::to_string(l) + ".attn_norm.weight", {64}});
      ts.push_back({"blk." + std::to_string(l) + ".ffn_up.weight", {64, 24}});
    }
    ts.push_back({"rope_freqs.weight", {8}});
    ts.push_back({"output_norm.weight", {64}});
    if (spec.output_matrix) ts.push_back({"output.weight", {64, 16}});
  }
  GgufWriter w;
  w.b = {'G', 'G', 'U', 'F'};
  w.u32(3);
  w.u64(ts.size());
  // This count precedes the pairs, so each condition here must match one that writes a pair below;
  // a new pair has to be added in both places.
  std::uint64_t kv =
      2 + (spec.block_count ? 1 : 0) + (spec.alignment ? 1 : 0) + (spec.extra_kv_strings ? 1 : 0);
  w.u64(kv);
  w.kv_str("general.architecture", spec.arch);
  w.kv_str("general.name", spec.name);
  if (spec.block_count) w.kv_u32(spec.arch + ".block_count", spec.layers);
  if (spec.alignment) w.kv_u32("general.alignment", spec.alignment);
  if (spec.extra_kv_strings) {
    w.str("tokenizer.ggml.tokens");
    // The value is an array: its own type, the type of its elements (strings), their number, then
    // the strings without further type numbers.
    w.u32(9);
    w.u32(8);
    w.u64(spec.extra_kv_strings);
    for (std::uint32_t i = 0; i < spec.extra_kv_strings; ++i)
      w.str("token-number-" + std::to_string(i));
  }
  // GGUF takes 32 as the alignment when the file names none.
  std::uint64_t align = spec.alignment ? spec.alignment : 32;
  std::uint64_t off = 0;
  std::vector<std::uint64_t> sizes;
  for (auto& t : ts) {
    w.str(t.name);
    w.u32(static_cast<std::uint32_t>(t.dims.size()));
    std::uint64_t n = 1;
    for (auto d : t.dims) {
      w.u64(d);
      n *= d;
    }
    w.u32(t.type);
    // Offsets count from the start of the data section, not of the file.
    w.u64(off);
    std::uint64_t size = n * 4;
    sizes.push_back(size);
    // Rounds up to the alignment: with 32, a tensor of 100 bytes moves the next offset by 128, and
    // one of 4096 by exactly 4096.
    off += (size + align - 1) / align * align;
  }
  while (w.b.size() % align) w.u8(0);
  // Taken after the padding above, so the data starts on an aligned byte and the offsets hold.
  std::size_t data_start = w.b.size();
  auto fill = seeded_bytes(off, seed);
  w.b.insert(w.b.end(), fill.begin(), fill.end());
  // Padding between tensors is zero in real files.
  std::uint64_t at = 0;
  // Repeats the rounding used for the offsets, so `at` meets each tensor's start again. Both must
  // change together, or zeros would overwrite tensor data.
  for (auto s : sizes) {
    std::uint64_t padded = (s + align - 1) / align * align;
    std::memset(w.b.data() + data_start + at + s, 0, padded - s);
    at += padded;
  }
  return w.b;
}

}  // namespace tavrin::test_support

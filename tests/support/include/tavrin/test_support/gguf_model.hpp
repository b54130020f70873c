#pragma once
// Small GGUF files written byte by byte for tests of the store and what reads models: seeded
// random bytes as weights, a few metadata keys, any tensor table. No vocabulary and no inference
// library is needed (for a model that an engine can run, see fixture_model.hpp).
#include <cstdint>
#include <string>
#include <vector>

#include "tavrin/common/encoding.hpp"

namespace tavrin::test_support {

// n bytes from a seeded generator: the same seed gives the same bytes.
Bytes seeded_bytes(std::size_t n, std::uint32_t seed);

// A GGUF writer, little-endian, for headers made by hand (including wrong ones).
struct GgufWriter {
  Bytes b;
  void u8(std::uint8_t v) { b.push_back(v); }
  void u32(std::uint32_t v);
  void u64(std::uint64_t v);
  void str(const std::string& s);  // length as u64, then the bytes
  void kv_str(const std::string& k, const std::string& v);
  void kv_u32(const std::string& k, std::uint32_t v);
  void kv_u64(const std::string& k, std::uint64_t v);
};

struct TestTensor {
  std::string name;
  std::vector<std::uint64_t> dims;
  std::uint32_t type = 0;  // f32
};

struct TestModelSpec {
  std::string arch = "llama";
  std::string name = "Test Model";
  std::uint32_t layers = 4;
  std::uint32_t alignment = 32;  // 0: no general.alignment key
  bool output_matrix = true;
  bool block_count = true;
  std::uint32_t extra_kv_strings = 0;  // pad the metadata with this many array strings
  std::vector<TestTensor> tensors{};   // when empty, a small llama-like set
};

// A whole GGUF file of f32 tensors filled with seeded bytes (zero padding between them).
Bytes make_gguf(const TestModelSpec& spec, std::uint32_t seed = 7);

}  // namespace tavrin::test_support

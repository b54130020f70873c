#pragma once
// Helpers the store's tests share: a temporary folder, seeded bytes, and a writer of small GGUF
// files with tensors.
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include <unistd.h>

namespace tavrin::store::testing {

namespace fs = std::filesystem;

struct TempDir {
  fs::path path;
  TempDir() {
    std::string tmpl = (fs::temp_directory_path() / "tavrin-store-XXXXXX").string();
    path = ::mkdtemp(tmpl.data());
  }
  ~TempDir() {
    std::error_code ec;
    fs::remove_all(path, ec);
  }
  fs::path operator/(const std::string& name) const { return path / name; }
};

inline std::vector<std::uint8_t> seeded_bytes(std::size_t n, std::uint32_t seed) {
  std::mt19937 rng(seed);
  std::vector<std::uint8_t> out(n);
  for (auto& b : out) b = static_cast<std::uint8_t>(rng());
  return out;
}

inline void write_bytes(const fs::path& p, const std::vector<std::uint8_t>& data) {
  std::ofstream f(p, std::ios::binary | std::ios::trunc);
  f.write(reinterpret_cast<const char*>(data.data()), static_cast<std::streamsize>(data.size()));
}

inline std::vector<std::uint8_t> read_bytes(const fs::path& p) {
  std::ifstream f(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(f), {}};
}

inline std::string run_output(const std::string& command) {
  std::string out;
  FILE* p = ::popen(command.c_str(), "r");
  if (!p) return out;
  char buf[256];
  while (std::fgets(buf, sizeof buf, p)) out += buf;
  ::pclose(p);
  return out;
}

// Little-endian GGUF writer for tests.
struct GgufWriter {
  std::vector<std::uint8_t> b;
  void u8(std::uint8_t v) { b.push_back(v); }
  void u32(std::uint32_t v) {
    for (int i = 0; i < 4; ++i) b.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
  }
  void u64(std::uint64_t v) {
    for (int i = 0; i < 8; ++i) b.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
  }
  void str(const std::string& s) {
    u64(s.size());
    b.insert(b.end(), s.begin(), s.end());
  }
  void kv_str(const std::string& k, const std::string& v) {
    str(k);
    u32(8);
    str(v);
  }
  void kv_u32(const std::string& k, std::uint32_t v) {
    str(k);
    u32(4);
    u32(v);
  }
  void kv_u64(const std::string& k, std::uint64_t v) {
    str(k);
    u32(10);
    u64(v);
  }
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
  std::uint32_t extra_kv_strings = 0;  // pad the metadata with this many array strings
  std::vector<TestTensor> tensors;     // when empty, a small llama-like set
};

// Builds a GGUF with f32 tensors filled with seeded bytes; returns the whole file.
inline std::vector<std::uint8_t> make_gguf(const TestModelSpec& spec, std::uint32_t seed = 7) {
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
  std::uint64_t kv = 3 + (spec.alignment ? 1 : 0) + (spec.extra_kv_strings ? 1 : 0);
  w.u64(kv);
  w.kv_str("general.architecture", spec.arch);
  w.kv_str("general.name", spec.name);
  w.kv_u32(spec.arch + ".block_count", spec.layers);
  if (spec.alignment) w.kv_u32("general.alignment", spec.alignment);
  if (spec.extra_kv_strings) {
    w.str("tokenizer.ggml.tokens");
    w.u32(9);
    w.u32(8);
    w.u64(spec.extra_kv_strings);
    for (std::uint32_t i = 0; i < spec.extra_kv_strings; ++i) w.str("token-number-" + std::to_string(i));
  }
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
    w.u64(off);
    std::uint64_t size = n * 4;
    sizes.push_back(size);
    off += (size + align - 1) / align * align;
  }
  while (w.b.size() % align) w.u8(0);
  std::size_t data_start = w.b.size();
  auto fill = seeded_bytes(off, seed);
  w.b.insert(w.b.end(), fill.begin(), fill.end());
  // Padding between tensors is zero in real files.
  std::uint64_t at = 0;
  for (auto s : sizes) {
    std::uint64_t padded = (s + align - 1) / align * align;
    std::memset(w.b.data() + data_start + at + s, 0, padded - s);
    at += padded;
  }
  return w.b;
}

inline fs::path vocab_dir() {
  const char* cache = std::getenv("TAVRIN_CACHE_DIR");
  fs::path base = cache && *cache ? fs::path(cache) : fs::path(std::getenv("HOME") ? std::getenv("HOME") : "/") / ".cache/tavrin";
  return base / "llama/3.21.1/src/models";
}

}  // namespace tavrin::store::testing

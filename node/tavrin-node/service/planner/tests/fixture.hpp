#pragma once
// Members and models for planner tests: models as parsed GGUF headers whose tensors have any size
// (no data behind them), members with fresh telemetry and a measured processor.
#include <array>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "tavrin/network/identity.hpp"
#include "tavrin/service/planner/planner.hpp"
#include "tavrin/store/gguf.hpp"
#include "tavrin/store/window.hpp"

namespace tavrin::service::planner::testing {

inline constexpr std::uint64_t MiB = 1ULL << 20;
inline constexpr std::uint64_t GiB = 1ULL << 30;
inline constexpr std::int64_t kNow = 1'800'000'000'000;

inline NodeId member_id(std::uint8_t seed) {
  std::array<std::uint8_t, 32> s{};
  s.fill(seed);
  return network::NodeKey::from_seed(s).id();
}

inline v1::NodeId wire(const NodeId& id) {
  v1::NodeId n;
  n.ed25519_public_key = Bytes(id.bytes.begin(), id.bytes.end());
  return n;
}

// A header built in memory: metadata entries and tensors laid out one after another from the
// data start.
struct ModelBuilder {
  store::GgufFile file;
  std::uint64_t next = 0;

  ModelBuilder() {
    file.data_start = 4096;
    next = file.data_start;
  }
  ModelBuilder& meta(std::string key, store::GgufValue value) {
    file.metadata.emplace_back(std::move(key), std::move(value));
    return *this;
  }
  ModelBuilder& tensor(std::string name, std::uint64_t bytes) {
    store::GgufTensor t;
    t.name = std::move(name);
    t.begin = next;
    t.end = next + bytes;
    t.offset = next - file.data_start;
    next = t.end;
    file.tensors.push_back(std::move(t));
    file.data_end = next;
    return *this;
  }
};

// A llama model of `layers` layers of `layer_bytes` each (two tensors a layer), an embedding, an
// output matrix and norm of `side_bytes` each, and the attention keys.
inline ModelBuilder llama(std::uint32_t layers, std::uint64_t layer_bytes,
                          std::uint64_t side_bytes = 64 * MiB) {
  ModelBuilder b;
  b.meta("general.architecture", std::string("llama"))
      .meta("llama.block_count", std::uint32_t(layers))
      .meta("llama.embedding_length", std::uint32_t(4096))
      .meta("llama.attention.head_count", std::uint32_t(32))
      .meta("llama.attention.head_count_kv", std::uint32_t(8));
  b.tensor("token_embd.weight", side_bytes);
  for (std::uint32_t i = 0; i < layers; ++i) {
    b.tensor("blk." + std::to_string(i) + ".attn_q.weight", layer_bytes / 2);
    b.tensor("blk." + std::to_string(i) + ".ffn_up.weight", layer_bytes - layer_bytes / 2);
  }
  b.tensor("output_norm.weight", 4096).tensor("output.weight", side_bytes);
  return b;
}

inline store::WindowedModel windowed(const store::GgufFile& file, std::string name = "test-model") {
  store::Hash hash;
  hash.bytes.fill(0x5a);
  auto model = store::open_model_window(std::move(name), hash, file);
  if (!model) throw std::runtime_error(model.error().message);
  return *model;
}

inline v1::Accelerator cpu(float gbps) {
  v1::Accelerator a;
  a.backend = v1::BACKEND_CPU;
  a.name = "cpu";
  a.measured_bandwidth_gbps = gbps;
  return a;
}

inline v1::Accelerator gpu(std::uint64_t memory, float gbps, bool shares = false) {
  v1::Accelerator a;
  a.backend = v1::BACKEND_VULKAN;
  a.name = "gpu";
  a.memory_bytes = memory;
  a.measured_bandwidth_gbps = gbps;
  a.shares_memory = shares;
  return a;
}

// Adds a member that offers `offered` bytes (and keeps `total` - `offered` for its owner), with a
// processor of `gbps` and fresh telemetry.
inline void add_member(PlanningViews& v, const NodeId& id, std::uint64_t offered, float gbps = 50,
                       std::uint64_t total = 0, std::string name = "") {
  v1::DeviceInfo info;
  info.id = wire(id);
  info.name = name.empty() ? id.short_text() : name;
  info.memory_total_bytes = total ? total : offered;
  info.accelerators.push_back(cpu(gbps));
  v.devices[id] = info;
  v1::Telemetry t;
  t.node = wire(id);
  t.unix_ms = kNow;
  t.memory_offered_bytes = offered;
  t.thermal = v1::THERMAL_STATE_NOMINAL;
  v.telemetry[id] = t;
  v.members.push_back(id);
}

inline PlanningViews views_of(const NodeId& self) {
  PlanningViews v;
  v.self = self;
  v.now_ms = kNow;
  return v;
}

// A 70-layer model of 0.5 GiB layers (about 35 GiB), described by its header alone.
inline store::WindowedModel model_of_35_gib() {
  ModelBuilder b;
  b.file.data_start = 8 * MiB;
  b.next = b.file.data_start;
  b.meta("general.architecture", std::string("llama"))
      .meta("llama.block_count", std::uint32_t(70))
      .meta("llama.embedding_length", std::uint32_t(8192))
      .meta("llama.attention.head_count", std::uint32_t(64))
      .meta("llama.attention.head_count_kv", std::uint32_t(8))
      .meta("tokenizer.ggml.tokens", store::GgufArray{8, 128000});
  b.tensor("token_embd.weight", GiB);
  for (int i = 0; i < 70; ++i) b.tensor("blk." + std::to_string(i) + ".ffn_up.weight", GiB / 2);
  b.tensor("output_norm.weight", 32768).tensor("output.weight", GiB);
  store::Hash hash;
  hash.bytes.fill(0x42);
  return *store::open_model_window("bench-model", hash, std::move(b.file));
}

// `members` seeded members: laptops and desktops, some with a GPU of their own or one that shares
// memory, with measured links between them; the first one plans.
inline PlanningViews cluster_of(int members, std::uint64_t seed) {
  std::mt19937_64 rng(seed);
  auto pick = [&](double lo, double hi) {
    return std::uniform_real_distribution<double>(lo, hi)(rng);
  };
  PlanningViews v;
  v.now_ms = kNow;
  for (int i = 0; i < members; ++i) {
    const NodeId id = member_id(std::uint8_t(i + 1));
    if (i == 0) v.self = id;
    v1::DeviceInfo info;
    info.id = wire(id);
    info.name = "device-" + std::to_string(i);
    v1::Accelerator processor;
    processor.backend = v1::BACKEND_CPU;
    processor.measured_bandwidth_gbps = float(pick(20, 90));
    info.accelerators.push_back(processor);
    const double kind = pick(0, 1);
    if (kind < 0.5) {
      v1::Accelerator g;
      g.backend = v1::BACKEND_VULKAN;
      g.memory_bytes = std::uint64_t(pick(4, 24) * double(GiB));
      g.measured_bandwidth_gbps = float(pick(100, 900));
      g.shares_memory = kind < 0.15;
      info.accelerators.push_back(g);
    }
    info.measured_disk_read_mbps = float(pick(200, 3000));
    info.memory_total_bytes = 64 * GiB;
    v1::Telemetry t;
    t.node = wire(id);
    t.unix_ms = kNow;
    t.memory_offered_bytes = std::uint64_t(pick(2, 8) * double(GiB));
    t.thermal = v1::THERMAL_STATE_NOMINAL;
    t.disk_free_bytes = 200 * GiB;
    v.devices[id] = info;
    v.telemetry[id] = t;
    v.members.push_back(id);
  }
  for (std::size_t i = 0; i < v.members.size(); ++i) {
    for (std::size_t j = 0; j < v.members.size(); ++j) {
      if (i == j) continue;
      v1::LinkSample s;
      s.peer = wire(v.members[j]);
      s.rtt_ms = float(pick(0.5, 8));
      s.bandwidth_mbps = float(pick(100, 1000));
      v.telemetry[v.members[i]].links.push_back(s);
      if (i == 0) v.links[v.members[j]] = s;
    }
  }
  return v;
}

}  // namespace tavrin::service::planner::testing

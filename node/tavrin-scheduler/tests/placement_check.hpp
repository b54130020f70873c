#pragma once
// An independent check of a placement against the candidates' limits, for the tests. It shares no
// code with the scheduler: every size is worked out here again in 128-bit integers.
#include <map>
#include <set>
#include <string>

#include "tavrin/scheduler/types.hpp"

namespace tavrin::scheduler::testing {

constexpr std::uint64_t GiB = 1ULL << 30;
constexpr std::uint64_t MiB = 1ULL << 20;

// Tests that look for the best placement give the solver room: with sanitizers on a busy machine
// even small programs may not settle within the usual limit.
constexpr SolveLimit kRoomy{10.0};

inline NodeId id(int n) {
  NodeId v;
  v.bytes[0] = std::uint8_t(n);
  v.bytes[1] = std::uint8_t(n >> 8);
  return v;
}

inline Candidate cpu(int n, std::uint64_t memory, double seconds = 0.01, double link = 0.002) {
  Candidate c;
  c.node = id(n);
  c.memory_bytes = memory;
  c.cpu_seconds_per_layer = seconds;
  c.gpu_shares_memory = 2;
  c.link_seconds = link;
  return c;
}

inline Candidate gpu(int n, std::uint64_t memory, std::uint64_t gpu_bytes, double cpu_s,
                     double gpu_s, std::uint8_t shares = 0) {
  Candidate c = cpu(n, memory, cpu_s);
  c.gpu_shares_memory = shares;
  c.gpu_bytes = gpu_bytes;
  c.gpu_seconds_per_layer = gpu_s;
  return c;
}

// Does one member hold a window of n layers with g of them on its GPU and s bytes streamed?
inline std::string window_fault(const ModelShape& shape, const Candidate& c, std::uint32_t layers,
                                std::uint32_t gpu_layers, std::uint64_t streamed, bool head) {
  using i128 = __int128;
  const i128 n = layers, g = gpu_layers, s = streamed;
  const i128 W = shape.layer_bytes, P = W + i128(shape.kv_bytes_per_layer);
  const i128 H = head ? i128(shape.input_bytes) + shape.output_bytes : 0;
  const bool gpu_has_output = head && g > 0;
  const i128 O = gpu_has_output ? i128(shape.output_bytes) : 0;
  if (g > n) return "more gpu layers than layers";
  if (c.gpu_shares_memory == 2 && g > 0) return "gpu layers without a gpu";
  if (c.disk_limit_bytes != 0 && W * n + H > i128(c.disk_limit_bytes)) return "over the disk limit";
  if (s > 0 && !(c.disk_seconds_per_byte > 0)) return "streams without a disk";
  if (s > W * (n - g)) return "streams more than the processor's weights";
  if (c.gpu_shares_memory != 2 && P * g + O > i128(c.gpu_bytes)) return "over gpu memory";
  const i128 main = c.gpu_shares_memory == 0 ? P * (n - g) + H - O : P * n + H;
  if (main - s > i128(c.memory_bytes)) return "over main memory";
  return "";
}

// Empty when the placement is sound for these candidates, else the first fault found.
inline std::string plan_fault(const ModelShape& shape, std::span<const Candidate> cands,
                              const Placement& p) {
  std::map<NodeId, const Candidate*> by_node;
  for (const Candidate& c : cands) by_node.emplace(c.node, &c);
  std::set<NodeId> used;
  auto take = [&](const NodeId& n) -> const Candidate* {
    auto it = by_node.find(n);
    if (it == by_node.end()) return nullptr;
    if (!used.insert(n).second) return nullptr;
    return it->second;
  };
  if (p.stages.empty()) return "no stages";
  std::uint32_t next = 0;
  std::set<std::pair<std::uint32_t, std::uint32_t>> windows;
  for (std::size_t i = 0; i < p.stages.size(); ++i) {
    const PlannedStage& st = p.stages[i];
    if (st.layer_begin != next || st.layer_end <= st.layer_begin) return "windows not contiguous";
    next = st.layer_end;
    const Candidate* c = take(st.node);
    if (c == nullptr) return "stage member unknown or placed twice";
    if (c->replica_only) return "replica-only member holds a stage";
    std::string f = window_fault(shape, *c, st.layer_end - st.layer_begin, st.gpu_layers,
                                 st.disk_bytes, i == 0);
    if (!f.empty()) return "stage " + std::to_string(i) + ": " + f;
    windows.insert({st.layer_begin, st.layer_end});
  }
  if (next != shape.layer_count) return "windows do not cover the model";
  for (std::size_t i = 0; i < p.replicas.size(); ++i) {
    const PlannedReplica& r = p.replicas[i];
    if (i > 0 && p.replicas[i - 1].layer_begin > r.layer_begin) return "replicas out of order";
    if (!windows.count({r.layer_begin, r.layer_end})) return "replica of no stage's window";
    const Candidate* c = take(r.node);
    if (c == nullptr) return "replica member unknown or placed twice";
    std::string f =
        window_fault(shape, *c, r.layer_end - r.layer_begin, r.gpu_layers, 0, r.layer_begin == 0);
    if (!f.empty()) return "replica " + std::to_string(i) + ": " + f;
  }
  for (const LeftOut& l : p.left_out) {
    if (take(l.node) == nullptr) return "left-out member unknown or placed";
  }
  if (used.size() != by_node.size()) return "a member is neither placed nor left out";
  return "";
}

}  // namespace tavrin::scheduler::testing

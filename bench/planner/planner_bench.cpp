// One planning pass over 32 members on the real scheduler: the members' profiles, the candidate
// list, the placement with its ring improved over measured links, a backup for every stage and the
// GPUs. The pass time is shown against the scheduler's limit for one solve (0.9 s) as
// `of_solve_limit`, and the stages and backups it produced.
#include <benchmark/benchmark.h>

#include <chrono>
#include <random>
#include <string>

#include "tavrin/network/identity.hpp"
#include "tavrin/service/planner/planner.hpp"

namespace {

using namespace tavrin;
using namespace tavrin::service::planner;
constexpr std::uint64_t MiB = 1ULL << 20;
constexpr std::uint64_t GiB = 1ULL << 30;
constexpr std::int64_t kNow = 1'800'000'000'000;

v1::NodeId wire(const NodeId& id) {
  v1::NodeId n;
  n.ed25519_public_key = Bytes(id.bytes.begin(), id.bytes.end());
  return n;
}

// A 70-layer model of 0.5 GiB layers (about 35 GiB), described by its header alone.
store::WindowedModel model_of_35_gib() {
  store::GgufFile f;
  f.metadata.emplace_back("general.architecture", std::string("llama"));
  f.metadata.emplace_back("llama.block_count", std::uint32_t(70));
  f.metadata.emplace_back("llama.embedding_length", std::uint32_t(8192));
  f.metadata.emplace_back("llama.attention.head_count", std::uint32_t(64));
  f.metadata.emplace_back("llama.attention.head_count_kv", std::uint32_t(8));
  f.metadata.emplace_back("tokenizer.ggml.tokens", store::GgufArray{8, 128000});
  f.data_start = 8 * MiB;
  std::uint64_t at = f.data_start;
  auto add = [&](std::string name, std::uint64_t bytes) {
    store::GgufTensor t;
    t.name = std::move(name);
    t.begin = at;
    t.end = at + bytes;
    t.offset = at - f.data_start;
    at = t.end;
    f.tensors.push_back(std::move(t));
  };
  add("token_embd.weight", GiB);
  for (int i = 0; i < 70; ++i) add("blk." + std::to_string(i) + ".ffn_up.weight", GiB / 2);
  add("output_norm.weight", 32768);
  add("output.weight", GiB);
  f.data_end = at;
  store::Hash hash;
  hash.bytes.fill(0x42);
  return *store::open_model_window("bench-model", hash, std::move(f));
}

// Seeded members: laptops and desktops, some with a GPU of their own or one that shares memory,
// with measured links between them.
PlanningViews cluster_of(int members, std::uint64_t seed) {
  std::mt19937_64 rng(seed);
  auto pick = [&](double lo, double hi) { return std::uniform_real_distribution<double>(lo, hi)(rng); };
  PlanningViews v;
  v.now_ms = kNow;
  for (int i = 0; i < members; ++i) {
    std::array<std::uint8_t, 32> s{};
    s.fill(std::uint8_t(i + 1));
    const NodeId id = network::NodeKey::from_seed(s).id();
    if (i == 0) v.self = id;
    v1::DeviceInfo info;
    info.id = wire(id);
    info.name = "device-" + std::to_string(i);
    v1::Accelerator cpu;
    cpu.backend = v1::BACKEND_CPU;
    cpu.measured_bandwidth_gbps = float(pick(20, 90));
    info.accelerators.push_back(cpu);
    const double kind = pick(0, 1);
    if (kind < 0.5) {
      v1::Accelerator gpu;
      gpu.backend = v1::BACKEND_VULKAN;
      gpu.memory_bytes = std::uint64_t(pick(4, 24) * double(GiB));
      gpu.measured_bandwidth_gbps = float(pick(100, 900));
      gpu.shares_memory = kind < 0.15;
      info.accelerators.push_back(gpu);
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

void BM_PlanningPass(benchmark::State& state) {
  const store::WindowedModel model = model_of_35_gib();
  const PlanningViews views = cluster_of(int(state.range(0)), 7);
  PlanRequest request;
  request.mode = v1::PLAN_MODE_LATENCY;
  request.objective = std::uint8_t(state.range(1));
  request.version = 1;
  double slowest = 0;
  std::size_t stages = 0, backups = 0;
  for (auto _ : state) {
    LayerRatios ratios{"layer ratios"};
    const auto start = std::chrono::steady_clock::now();
    auto built = build_plan(views, ratios, model, request);
    const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    if (!built) {
      state.SkipWithError(built.error().message.c_str());
      return;
    }
    slowest = std::max(slowest, took);
    stages = built->plan.stages.size();
    backups = built->plan.backups.size();
    benchmark::DoNotOptimize(built);
  }
  state.counters["of_solve_limit"] = slowest / scheduler::SolveLimit{}.seconds;
  state.counters["stages"] = double(stages);
  state.counters["backups"] = double(backups);
}
BENCHMARK(BM_PlanningPass)->Args({32, 0})->Args({32, 1})->Unit(benchmark::kMillisecond)->Iterations(2);

}  // namespace

BENCHMARK_MAIN();

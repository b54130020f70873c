// Placement of one model over clusters of 2 to 32 devices, in Latency (mode 0) and Throughput
// (mode 1): time per placement, the slowest call, the plan's cost (sum of stage times, or slowest
// stage), and that cost against a simple split by memory (largest devices first, each taking as
// many layers as it holds).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <numeric>
#include <optional>
#include <random>

#include "tavrin/scheduler/orderings.hpp"
#include "tavrin/scheduler/placement.hpp"

namespace {

using namespace tavrin::scheduler;
constexpr std::uint64_t GiB = 1ULL << 30;

struct Cluster {
  ModelShape shape;
  std::vector<Candidate> devices;
};

// Seeded devices: laptops, desktops with a GPU of their own, machines whose GPU shares memory.
// The model takes about 60% of what they offer together.
Cluster make_cluster(int devices, std::uint32_t layers, std::uint64_t seed) {
  std::mt19937_64 rng(seed);
  auto pick = [&](double lo, double hi) {
    return std::uniform_real_distribution<double>(lo, hi)(rng);
  };
  Cluster c;
  std::uint64_t offered = 0;
  for (int i = 0; i < devices; ++i) {
    Candidate d;
    d.node.bytes.fill(std::uint8_t(i + 1));
    d.memory_bytes = std::uint64_t(pick(4, 32) * double(GiB));
    d.cpu_seconds_per_layer = pick(0.004, 0.04);
    d.link_seconds = pick(0.0005, 0.004);
    const double kind = pick(0, 1);
    if (kind < 0.4) {
      d.gpu_shares_memory = 0;
      d.gpu_bytes = std::uint64_t(pick(4, 24) * double(GiB));
      d.gpu_seconds_per_layer = d.cpu_seconds_per_layer * pick(0.05, 0.3);
    } else if (kind < 0.6) {
      d.gpu_shares_memory = 1;
      d.gpu_bytes = d.memory_bytes / 2;
      d.gpu_seconds_per_layer = d.cpu_seconds_per_layer * pick(0.3, 0.8);
    }
    d.held_fraction = 1;  // nothing to fetch: the comparison is about time per token alone
    offered += usable_memory(d);
    c.devices.push_back(d);
  }
  const double per_layer = 0.6 * double(offered) / (layers + 1.0);
  c.shape.layer_bytes = std::uint64_t(per_layer * 0.9);
  c.shape.kv_bytes_per_layer = std::uint64_t(per_layer * 0.1);
  c.shape.input_bytes = c.shape.output_bytes = std::uint64_t(per_layer / 2);
  c.shape.active_layer_bytes = c.shape.layer_bytes;
  c.shape.layer_count = layers;
  return c;
}

// The split by memory: largest devices first, each taking as many of the remaining layers as it
// can hold, the first one as head. Its time per token, or nothing when it cannot place the model.
std::optional<double> greedy_by_memory(const Cluster& c, ScheduleMode mode) {
  std::vector<std::size_t> order(c.devices.size());
  std::iota(order.begin(), order.end(), std::size_t{0});
  sort_by_usable_memory(c.devices, order);
  std::uint32_t left = c.shape.layer_count;
  double seconds = 0;
  bool head = true;
  for (std::size_t i : order) {
    if (left == 0) break;
    const Candidate& d = c.devices[i];
    std::uint32_t take = 0;
    DeviceFit best;
    for (std::uint32_t n = left; n >= 1; --n) {
      DeviceFit f = fit_on_device(c.shape, d, n, head);
      if (f.fits) {
        take = n;
        best = f;
        break;
      }
    }
    if (take == 0) continue;
    const double stage =
        d.cpu_seconds_per_layer * take +
        (d.has_gpu() ? (d.gpu_seconds_per_layer - d.cpu_seconds_per_layer) * best.gpu_layers : 0);
    seconds = mode == ScheduleMode::Throughput ? std::max(seconds, stage)
                                               : seconds + stage + d.link_seconds;
    left -= take;
    head = false;
  }
  if (left != 0) return std::nullopt;
  return seconds;
}

// The plan's cost as the program weighs it: the sum of its stages' times with their links, or in
// Throughput the time of its slowest stage.
double plan_cost(const Cluster& c, const Placement& p, ScheduleMode mode) {
  if (mode != ScheduleMode::Throughput) return p.seconds_per_token;
  double slowest = 0;
  for (const auto& st : p.stages) {
    for (const auto& d : c.devices) {
      if (d.node != st.node) continue;
      const double n = st.layer_end - st.layer_begin;
      slowest = std::max(
          slowest,
          d.cpu_seconds_per_layer * n +
              (d.has_gpu() ? (d.gpu_seconds_per_layer - d.cpu_seconds_per_layer) * st.gpu_layers
                           : 0));
    }
  }
  return slowest;
}

void BM_Placement(benchmark::State& state) {
  const int devices = int(state.range(0));
  const auto layers = std::uint32_t(state.range(1));
  const auto mode = ScheduleMode(state.range(2));
  std::vector<Cluster> clusters;
  for (std::uint64_t seed = 1; seed <= 8; ++seed)
    clusters.push_back(make_cluster(devices, layers, seed * 7919 + devices));

  double plan_sum = 0, greedy_sum = 0, worst_ratio = 0, slowest = 0;
  std::int64_t compared = 0, worse = 0, failed = 0, missed = 0, runs = 0;
  std::size_t k = 0;
  for (auto _ : state) {
    const Cluster& c = clusters[k++ % clusters.size()];
    const auto t0 = std::chrono::steady_clock::now();
    auto plan = score_candidates(c.shape, c.devices, mode);
    slowest = std::max(
        slowest, std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
    ++runs;
    if (!plan) {
      ++failed;
      state.SetLabel(plan.error().text());
      if (greedy_by_memory(c, mode)) ++missed;
      continue;
    }
    const double cost = plan_cost(c, *plan, mode);
    plan_sum += cost;
    if (auto g = greedy_by_memory(c, mode)) {
      ++compared;
      greedy_sum += *g;
      worst_ratio = std::max(worst_ratio, cost / *g);
      if (cost > *g + 1e-9) ++worse;
    }
  }
  state.counters["plan_cost_ms"] = runs > failed ? 1000 * plan_sum / double(runs - failed) : 0;
  state.counters["greedy_cost_ms"] = compared > 0 ? 1000 * greedy_sum / double(compared) : 0;
  state.counters["worst_plan_over_greedy"] = worst_ratio;
  state.counters["plans_worse_than_greedy"] = double(worse);
  state.counters["failed"] = double(failed);
  state.counters["failed_where_greedy_placed"] = double(missed);
  state.counters["slowest_call_s"] = slowest;
}

BENCHMARK(BM_Placement)
    ->ArgsProduct({{2, 4, 8, 16, 32}, {32, 48, 64, 80}, {0, 1}})
    ->ArgNames({"devices", "layers", "mode"})
    ->Unit(benchmark::kMillisecond)
    ->Iterations(8);

}  // namespace

BENCHMARK_MAIN();

// One planning pass over 32 members on the real scheduler: the members' profiles, the candidate
// list, the placement with its ring improved over measured links, a backup for every stage and the
// GPUs. The pass time is shown against the scheduler's limit for one solve (0.9 s) as
// `of_solve_limit`, and the stages and backups it produced, for each objective (latency,
// throughput, every device), with the backups solved one after another in this process and beside
// each other in helper processes.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdlib>

#include "fixture.hpp"

namespace {

using namespace tavrin;
using namespace tavrin::service::planner;
using testing::cluster_of;
using testing::model_of_35_gib;

void BM_PlanningPass(benchmark::State& state) {
  const store::WindowedModel model = model_of_35_gib();
  const PlanningViews views = cluster_of(int(state.range(0)), 7);
  PlanRequest request;
  request.mode = v1::PLAN_MODE_LATENCY;
  request.objective = std::uint8_t(state.range(1));
  request.version = 1;
  // An empty setting finds no helper.
  ::setenv("TAVRIN_SOLVER", state.range(2) != 0 ? TAVRIN_SOLVER_BIN : "", 1);
  double slowest = 0;
  std::size_t stages = 0, backups = 0;
  for (auto _ : state) {
    LayerRatios ratios{"layer ratios"};
    const auto start = std::chrono::steady_clock::now();
    auto built = build_plan(views, ratios, model, request);
    const double took =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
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
BENCHMARK(BM_PlanningPass)
    ->ArgNames({"members", "objective", "helpers"})
    ->ArgsProduct({{32}, {0, 1, 2}, {0, 1}})
    ->Unit(benchmark::kMillisecond)
    ->Iterations(2);

// The pass's own work beside the solves: the candidate list and the link costs.
void BM_CandidatesAndLinks(benchmark::State& state) {
  const store::WindowedModel model = model_of_35_gib();
  const PlanningViews views = cluster_of(int(state.range(0)), 7);
  const ModelDemands demands = model_demands(model.gguf, kPlannedContext, 0);
  for (auto _ : state) {
    LayerRatios ratios{"layer ratios"};
    auto list = planning_candidates(views, demands, model.hash, 0, ratios);
    auto costs = link_costs(views);
    benchmark::DoNotOptimize(list);
    benchmark::DoNotOptimize(costs);
  }
}
BENCHMARK(BM_CandidatesAndLinks)->Arg(32)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();

// Small writes on a cluster of three members on loopback, each with its own endpoint, all in this
// process on one thread: the time from a write to its being applied on the leader (median and
// 99th percentile), and how many writes a second the cluster takes with 64 in flight. Storage: the
// Raft store file (arg 1) or memory (arg 0).
#include <benchmark/benchmark.h>

#include <boost/asio/detached.hpp>

#include <algorithm>
#include <filesystem>
#include <random>

#include "tavrin/consensus/store/lmdb_store.hpp"
#include "tavrin/consensus/transport/write.hpp"

#include "three_members.hpp"

namespace {

using namespace tavrin;
using namespace tavrin::consensus::raft;
using namespace tavrin::consensus::store;
using namespace tavrin::consensus::transport;
using namespace tavrin::consensus::transport::testing;
namespace fs = std::filesystem;
namespace asio = boost::asio;

consensus::state::Command small_write(std::uint64_t i) { return consensus::state::command::SetName{"name-" + std::to_string(i)}; }

void CommitLatency(benchmark::State& state) {
  bench::ThreeMembers b(state.range(0) != 0, "raft");
  auto raft = b.cluster->members[b.leader]->raft;
  std::vector<double> samples;
  std::uint64_t i = 0;
  for (auto _ : state) {
    auto start = std::chrono::steady_clock::now();
    bool ok = false;
    run_on(b.io, [&]() -> network::Task<void> {
      auto command = small_write(i++);
      auto r = co_await write_command(raft, std::move(command));
      ok = r.has_value();
    });
    if (!ok) {
      state.SkipWithError("a write failed");
      break;
    }
    samples.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count());
  }
  if (samples.empty()) return;
  std::sort(samples.begin(), samples.end());
  state.counters["median_us"] = samples[samples.size() / 2];
  state.counters["p99_us"] = samples[std::min(samples.size() - 1, samples.size() * 99 / 100)];
}
BENCHMARK(CommitLatency)->Arg(0)->Arg(1)->Iterations(2000)->Unit(benchmark::kMicrosecond);

network::Task<void> one_write(std::shared_ptr<RaftInstance> raft, std::uint64_t n, int* done, int* ok) {
  auto command = small_write(n);
  auto r = co_await write_command(raft, std::move(command));
  ++*done;
  *ok += r ? 1 : 0;
}

void Throughput(benchmark::State& state) {
  bench::ThreeMembers b(state.range(0) != 0, "raft");
  auto raft = b.cluster->members[b.leader]->raft;
  constexpr int kInFlight = 64;
  std::uint64_t i = 0, written = 0;
  for (auto _ : state) {
    int done = 0, ok = 0;
    for (int k = 0; k < kInFlight; ++k) asio::co_spawn(b.io, one_write(raft, i++, &done, &ok), asio::detached);
    while (done < kInFlight) b.io.run_one();
    written += static_cast<std::uint64_t>(ok);
  }
  state.counters["writes_per_s"] = benchmark::Counter(static_cast<double>(written), benchmark::Counter::kIsRate);
}
BENCHMARK(Throughput)->Arg(0)->Arg(1)->Iterations(100)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();

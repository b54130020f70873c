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

void CommitLatency(benchmark::State& state) {
  bench::ThreeMembers b(state.range(0) != 0, "raft");
  bench::time_changes_one_at_a_time(state, b, b.cluster->members[b.leader]->raft);
}
BENCHMARK(CommitLatency)->Arg(0)->Arg(1)->Iterations(2000)->Unit(benchmark::kMicrosecond);

void Throughput(benchmark::State& state) {
  bench::ThreeMembers b(state.range(0) != 0, "raft");
  auto raft = b.cluster->members[b.leader]->raft;
  constexpr int kInFlight = 64;
  std::uint64_t i = 0, written = 0;
  for (auto _ : state) {
    int done = 0, ok = 0;
    for (int k = 0; k < kInFlight; ++k)
      asio::co_spawn(b.io, bench::one_change(raft, i++, &done, &ok, nullptr), asio::detached);
    while (done < kInFlight) b.io.run_one();
    written += static_cast<std::uint64_t>(ok);
  }
  state.counters["writes_per_s"] =
      benchmark::Counter(static_cast<double>(written), benchmark::Counter::kIsRate);
}
BENCHMARK(Throughput)
    ->Arg(0)
    ->Arg(1)
    ->Iterations(100)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace

BENCHMARK_MAIN();

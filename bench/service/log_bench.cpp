// Changes through the cluster log on three members on loopback, each with its own endpoint, all in
// this process on one thread: how many a second the cluster commits with 64 in flight, and the time
// from a write to its being applied on the leader (median and 99th percentile), one at a time and
// under that load. Storage: the Raft store file (arg 1) or memory (arg 0), so that the two can be
// compared in one run.
#include <benchmark/benchmark.h>

#include <boost/asio/detached.hpp>

#include <algorithm>
#include <filesystem>
#include <random>

#include "tavrin/consensus/store/lmdb_store.hpp"
#include "tavrin/consensus/transport/write.hpp"
#include "tavrin/service/log/cluster_log.hpp"

#include "three_members.hpp"

namespace {

using namespace tavrin;
using namespace tavrin::consensus::raft;
using namespace tavrin::consensus::store;
using namespace tavrin::consensus::transport;
using namespace tavrin::consensus::transport::testing;
namespace fs = std::filesystem;
namespace asio = boost::asio;

// One change at a time, from a follower (passed on to the leader).
void ChangeLatency(benchmark::State& state) {
  bench::ThreeMembers b(state.range(0) != 0, "log", service::log::log_apply_services());
  bench::time_changes_one_at_a_time(state, b, b.cluster->members[(b.leader + 1) % 3]->raft);
}
BENCHMARK(ChangeLatency)->Arg(0)->Arg(1)->Iterations(1000)->Unit(benchmark::kMicrosecond);

// 64 changes in flight on the leader: commits a second, and each change's time under that load.
void ChangeThroughput(benchmark::State& state) {
  bench::ThreeMembers b(state.range(0) != 0, "log", service::log::log_apply_services());
  auto raft = b.cluster->members[b.leader]->raft;
  constexpr int kInFlight = 64;
  std::uint64_t i = 0, written = 0;
  std::vector<double> samples;
  for (auto _ : state) {
    int done = 0, ok = 0;
    for (int k = 0; k < kInFlight; ++k)
      asio::co_spawn(b.io, bench::one_change(raft, i++, &done, &ok, &samples), asio::detached);
    while (done < kInFlight) b.io.run_one();
    written += static_cast<std::uint64_t>(ok);
  }
  state.counters["commits_per_s"] =
      benchmark::Counter(static_cast<double>(written), benchmark::Counter::kIsRate);
  bench::record_percentiles(state, samples, "loaded_");
}
BENCHMARK(ChangeThroughput)
    ->Arg(0)
    ->Arg(1)
    ->Iterations(100)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

// Changes offered at a steady 1,000 a second on the leader (one every millisecond, whether or not
// the earlier ones are in): each change's time at that rate.
void ChangesAt1000PerSecond(benchmark::State& state) {
  bench::ThreeMembers b(state.range(0) != 0, "log", service::log::log_apply_services());
  auto raft = b.cluster->members[b.leader]->raft;
  constexpr int kChanges = 1000;
  std::uint64_t i = 0, written = 0;
  std::vector<double> samples;
  for (auto _ : state) {
    int done = 0, ok = 0;
    run_on(b.io, [&]() -> network::Task<void> {
      auto next = std::chrono::steady_clock::now();
      asio::steady_timer timer(co_await asio::this_coro::executor);
      for (int k = 0; k < kChanges; ++k) {
        asio::co_spawn(b.io, bench::one_change(raft, i++, &done, &ok, &samples), asio::detached);
        next += std::chrono::milliseconds(1);
        timer.expires_at(next);
        boost::system::error_code ec;
        co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
      }
      while (done < kChanges) co_await pause(std::chrono::milliseconds(1));
    });
    written += static_cast<std::uint64_t>(ok);
  }
  state.counters["commits_per_s"] =
      benchmark::Counter(static_cast<double>(written), benchmark::Counter::kIsRate);
  bench::record_percentiles(state, samples, "");
}
BENCHMARK(ChangesAt1000PerSecond)
    ->Arg(0)
    ->Arg(1)
    ->Iterations(2)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace

BENCHMARK_MAIN();

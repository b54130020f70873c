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

consensus::state::Command small_change(std::uint64_t i) {
  return consensus::state::command::SetName{"name-" + std::to_string(i)};
}

void percentiles(benchmark::State& state, std::vector<double>& samples, const char* prefix) {
  if (samples.empty()) return;
  std::sort(samples.begin(), samples.end());
  state.counters[std::string(prefix) + "median_us"] = samples[samples.size() / 2];
  state.counters[std::string(prefix) + "p99_us"] = samples[std::min(samples.size() - 1, samples.size() * 99 / 100)];
}

// One change at a time, from a follower (passed on to the leader).
void ChangeLatency(benchmark::State& state) {
  bench::ThreeMembers b(state.range(0) != 0, "log", service::log::log_apply_services());
  auto raft = b.cluster->members[(b.leader + 1) % 3]->raft;
  std::vector<double> samples;
  std::uint64_t i = 0;
  for (auto _ : state) {
    auto start = std::chrono::steady_clock::now();
    bool ok = false;
    run_on(b.io, [&]() -> network::Task<void> {
      auto command = small_change(i++);
      auto r = co_await write_command(raft, std::move(command));
      ok = r.has_value();
    });
    if (!ok) {
      state.SkipWithError("a write failed");
      break;
    }
    samples.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count());
  }
  percentiles(state, samples, "");
}
BENCHMARK(ChangeLatency)->Arg(0)->Arg(1)->Iterations(1000)->Unit(benchmark::kMicrosecond);

network::Task<void> one_change(std::shared_ptr<RaftInstance> raft, std::uint64_t n, int* done, int* ok,
                               std::vector<double>* samples) {
  auto start = std::chrono::steady_clock::now();
  auto command = small_change(n);
  auto r = co_await write_command(raft, std::move(command));
  samples->push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count());
  ++*done;
  *ok += r ? 1 : 0;
}

// 64 changes in flight on the leader: commits a second, and each change's time under that load.
void ChangeThroughput(benchmark::State& state) {
  bench::ThreeMembers b(state.range(0) != 0, "log", service::log::log_apply_services());
  auto raft = b.cluster->members[b.leader]->raft;
  constexpr int kInFlight = 64;
  std::uint64_t i = 0, written = 0;
  std::vector<double> samples;
  for (auto _ : state) {
    int done = 0, ok = 0;
    for (int k = 0; k < kInFlight; ++k) asio::co_spawn(b.io, one_change(raft, i++, &done, &ok, &samples), asio::detached);
    while (done < kInFlight) b.io.run_one();
    written += static_cast<std::uint64_t>(ok);
  }
  state.counters["commits_per_s"] = benchmark::Counter(static_cast<double>(written), benchmark::Counter::kIsRate);
  percentiles(state, samples, "loaded_");
}
BENCHMARK(ChangeThroughput)->Arg(0)->Arg(1)->Iterations(100)->Unit(benchmark::kMillisecond)->UseRealTime();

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
        asio::co_spawn(b.io, one_change(raft, i++, &done, &ok, &samples), asio::detached);
        next += std::chrono::milliseconds(1);
        timer.expires_at(next);
        boost::system::error_code ec;
        co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
      }
      while (done < kChanges) co_await pause(std::chrono::milliseconds(1));
    });
    written += static_cast<std::uint64_t>(ok);
  }
  state.counters["commits_per_s"] = benchmark::Counter(static_cast<double>(written), benchmark::Counter::kIsRate);
  percentiles(state, samples, "");
}
BENCHMARK(ChangesAt1000PerSecond)->Arg(0)->Arg(1)->Iterations(2)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();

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

#include "fixture.hpp"

namespace {

using namespace tavrin;
using namespace tavrin::consensus::raft;
using namespace tavrin::consensus::store;
using namespace tavrin::consensus::transport;
using namespace tavrin::consensus::transport::testing;
namespace fs = std::filesystem;
namespace asio = boost::asio;

struct Bench {
  asio::io_context io;
  fs::path dir;
  std::vector<std::unique_ptr<OpenedRaftStore>> stores;
  std::unique_ptr<LocalCluster> cluster;
  int leader = -1;

  explicit Bench(bool on_disk) {
    dir = fs::temp_directory_path() / ("tavrin-bench-raft-" + std::to_string(std::random_device{}()));
    LocalCluster::Storage storage;
    if (on_disk) {
      for (int i = 0; i < 3; ++i) {
        fs::create_directories(dir / std::to_string(i));
        auto s = open_raft_store(dir / std::to_string(i) / kRaftStoreFileName, std::nullopt);
        if (!s) throw std::runtime_error(s.error().message);
        stores.push_back(std::make_unique<OpenedRaftStore>(std::move(*s)));
      }
      storage = [this](int i) -> std::pair<LogStore*, StateMachine*> { return {&stores[i]->store, &stores[i]->store}; };
    }
    Config config;  // the system's own timing
    cluster = std::make_unique<LocalCluster>(io, 3, config, storage);
    run_on(io, [&]() -> network::Task<void> {
      (void)cluster->members[0]->raft->initialize(cluster->ids());
      leader = co_await cluster->leader(std::chrono::seconds(20));
    });
    if (leader < 0) throw std::runtime_error("no leader");
  }
  ~Bench() {
    cluster.reset();
    io.run_for(std::chrono::milliseconds(50));
    stores.clear();
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
};

consensus::state::Command small_write(std::uint64_t i) { return consensus::state::command::SetName{"name-" + std::to_string(i)}; }

void CommitLatency(benchmark::State& state) {
  Bench b(state.range(0) != 0);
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
  Bench b(state.range(0) != 0);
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

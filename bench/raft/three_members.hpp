#pragma once
// Three Raft members on loopback in this process, on one thread, with a leader elected: on the
// Raft store file (each in its own folder of a temporary one) or in memory; and the small changes
// the benchmarks of Raft and of the cluster log write to them, timed.
#include <benchmark/benchmark.h>

#include <boost/asio/io_context.hpp>

#include <algorithm>
#include <chrono>
#include <optional>

#include <filesystem>
#include <memory>
#include <random>
#include <stdexcept>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "tavrin/consensus/state/apply.hpp"
#include "tavrin/consensus/store/lmdb_store.hpp"
#include "tavrin/consensus/transport/write.hpp"

#include "fixture.hpp"

namespace tavrin::bench {

struct ThreeMembers {
  boost::asio::io_context io;
  std::filesystem::path dir;
  std::vector<std::unique_ptr<consensus::store::OpenedRaftStore>> stores;
  std::unique_ptr<consensus::transport::testing::LocalCluster> cluster;
  int leader = -1;

  // `name` names the temporary folder; `services` are the apply's, for the store file.
  ThreeMembers(bool on_disk, const std::string& name,
               const consensus::state::ApplyServices& services = {}) {
    using namespace consensus::store;
    using consensus::transport::testing::LocalCluster;
    namespace fs = std::filesystem;
    dir = fs::temp_directory_path() /
          ("tavrin-bench-" + name + "-" + std::to_string(std::random_device{}()));
    LocalCluster::Storage storage;
    if (on_disk) {
      for (int i = 0; i < 3; ++i) {
        fs::create_directories(dir / std::to_string(i));
        auto s =
            open_raft_store(dir / std::to_string(i) / kRaftStoreFileName, std::nullopt, services);
        if (!s) throw std::runtime_error(s.error().message);
        stores.push_back(std::make_unique<OpenedRaftStore>(std::move(*s)));
      }
      storage =
          [this](int i) -> std::pair<consensus::raft::LogStore*, consensus::raft::StateMachine*> {
        return {&stores[static_cast<std::size_t>(i)]->store,
                &stores[static_cast<std::size_t>(i)]->store};
      };
    }
    consensus::raft::Config config;  // the system's own timing
    cluster = std::make_unique<LocalCluster>(io, 3, config, storage);
    consensus::transport::testing::run_on(io, [&]() -> network::Task<void> {
      (void)cluster->members[0]->raft->initialize(cluster->ids());
      leader = co_await cluster->leader(std::chrono::seconds(20));
    });
    if (leader < 0) throw std::runtime_error("no leader");
  }
  ThreeMembers(const ThreeMembers&) = delete;
  ThreeMembers& operator=(const ThreeMembers&) = delete;
  ~ThreeMembers() {
    // The io_context is not run again: work that the stop cancelled is dropped with it (running it
    // would resume tasks whose members are gone).
    cluster.reset();
    stores.clear();
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }
};

// A small change, different each time.
inline consensus::state::Command small_change(std::uint64_t i) {
  return consensus::state::command::SetName{"name-" + std::to_string(i)};
}

// Microseconds since `start`.
inline double micros_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start)
      .count();
}

// Writes change `i` through `raft` and runs the loop until it is applied: its time in
// microseconds, or nothing when the write failed.
inline std::optional<double> timed_change(ThreeMembers& b,
                                          std::shared_ptr<consensus::transport::RaftInstance> raft,
                                          std::uint64_t i) {
  const auto start = std::chrono::steady_clock::now();
  bool ok = false;
  consensus::transport::testing::run_on(b.io, [&]() -> network::Task<void> {
    auto r = co_await consensus::transport::write_command(raft, small_change(i));
    ok = r.has_value();
  });
  if (!ok) return std::nullopt;
  return micros_since(start);
}

// One of many changes in flight: counts it done (and written when it was) and, given `samples`,
// keeps its time.
inline network::Task<void> one_change(std::shared_ptr<consensus::transport::RaftInstance> raft,
                                      std::uint64_t i, int* done, int* ok,
                                      std::vector<double>* samples) {
  const auto start = std::chrono::steady_clock::now();
  auto r = co_await consensus::transport::write_command(raft, small_change(i));
  if (samples) samples->push_back(micros_since(start));
  ++*done;
  *ok += r ? 1 : 0;
}

// The median and 99th percentile of `samples` as the counters `<prefix>median_us` and
// `<prefix>p99_us`.
inline void record_percentiles(benchmark::State& state, std::vector<double>& samples,
                               const std::string& prefix) {
  if (samples.empty()) return;
  std::sort(samples.begin(), samples.end());
  state.counters[prefix + "median_us"] = samples[samples.size() / 2];
  state.counters[prefix + "p99_us"] =
      samples[std::min(samples.size() - 1, samples.size() * 99 / 100)];
}

// Each iteration writes one change through `raft` and waits until it is applied; the median and
// 99th percentile of their times are the counters.
inline void time_changes_one_at_a_time(benchmark::State& state, ThreeMembers& b,
                                       std::shared_ptr<consensus::transport::RaftInstance> raft) {
  std::vector<double> samples;
  std::uint64_t i = 0;
  for (auto _ : state) {
    auto took = timed_change(b, raft, i++);
    if (!took) {
      state.SkipWithError("a write failed");
      break;
    }
    samples.push_back(*took);
  }
  record_percentiles(state, samples, "");
}

}  // namespace tavrin::bench

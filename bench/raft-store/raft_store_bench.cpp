// The Raft store on a real file: the start-up of a member whose log holds 100,000 entries (open,
// then recovery of the vote, marks, log and state), and the throughput of durable appends by the
// number of entries per call (wall time: every call waits for its commit to reach the disk).
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <filesystem>
#include <string>

#include "tavrin/consensus/state/change.hpp"
#include "tavrin/consensus/state/command.hpp"
#include "tavrin/consensus/state/signing.hpp"
#include "tavrin/consensus/store/lmdb_store.hpp"

namespace {

using namespace tavrin;
using namespace tavrin::consensus::raft;
using namespace tavrin::consensus::store;

struct TempDir {
  std::filesystem::path path;
  TempDir() {
    std::string tmpl =
        (std::filesystem::temp_directory_path() / "tavrin-bench-raft-XXXXXX").string();
    path = ::mkdtemp(tmpl.data());
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path, ec);
  }
};

// A signed change as the log carries it (about 600 bytes of JSON per entry).
const std::string& command_text() {
  static const std::string text = [] {
    std::array<std::uint8_t, 32> seed{};
    seed.fill(5);
    auto key = consensus::state::SigningKey::from_seed(seed);
    return consensus::state::command_json(consensus::state::sign_change(
        key, 7, consensus::state::Change{consensus::state::change::SetName{"the office cluster"}},
        1700000000000));
  }();
  return text;
}

Entry entry(std::uint64_t index) { return Entry{LogId{{3, 1}, index}, Normal{command_text()}}; }

void BM_RecoverLogOf100k(benchmark::State& state) {
  constexpr std::uint64_t kEntries = 100'000;
  TempDir dir;
  const auto file = dir.path / "raft.mdb";
  {
    auto o = open_raft_store(file, std::nullopt).value();
    std::vector<Entry> batch;
    for (std::uint64_t i = 0; i < kEntries; i += 1000) {
      batch.clear();
      for (std::uint64_t j = i; j < i + 1000; ++j) batch.push_back(entry(j));
      if (!o.store.append_log_entries(batch)) state.SkipWithError("append failed");
    }
    LogId last{{3, 1}, kEntries - 1};
    (void)o.store.write_vote(Vote{{3, 1}, true});
    (void)o.store.write_committed(last);
    Machine m = o.store.current_machine();
    m.last_applied = last;
    (void)o.store.save_machine(m);
  }
  for (auto _ : state) {
    auto o = open_raft_store(file, std::nullopt);
    if (!o) state.SkipWithError("open failed");
    auto st = recover(o->store, o->store);
    if (!st || st->entries.size() != kEntries) state.SkipWithError("recovery failed");
    benchmark::DoNotOptimize(st);
  }
  state.counters["entries"] = kEntries;
  state.counters["file_MiB"] = static_cast<double>(std::filesystem::file_size(file)) / (1 << 20);
}
BENCHMARK(BM_RecoverLogOf100k)->Unit(benchmark::kMillisecond)->Iterations(5)->UseRealTime();

void BM_Append(benchmark::State& state) {
  const auto per_call = static_cast<std::uint64_t>(state.range(0));
  TempDir dir;
  auto o = open_raft_store(dir.path / "raft.mdb", std::nullopt).value();
  std::vector<Entry> batch;
  std::uint64_t next = 0;
  for (auto _ : state) {
    batch.clear();
    for (std::uint64_t j = 0; j < per_call; ++j) batch.push_back(entry(next++));
    if (!o.store.append_log_entries(batch)) state.SkipWithError("append failed");
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(next));
  state.SetBytesProcessed(static_cast<std::int64_t>(next * (command_text().size() + 60)));
}
BENCHMARK(BM_Append)
    ->Arg(1)
    ->Arg(16)
    ->Arg(256)
    ->Unit(benchmark::kMicrosecond)
    ->MinTime(1.0)
    ->UseRealTime();

}  // namespace

// Reading and writing the cluster state, and applying signed changes.
#include <benchmark/benchmark.h>

#include "tavrin/consensus/state/apply.hpp"

using namespace tavrin;
using namespace tavrin::consensus::state;

namespace {

// The members argument sets only the number of entries in members, people and accounts, which
// share one id each. The audit list and the plan keep their size, so runs with 10 and 500 members
// carry the same fixed part.
Agreed big_state(int members) {
  Agreed a = empty_cluster_state();
  a.name = "bench";
  for (int i = 0; i < members; ++i) {
    // Starting at 1000000 keeps the number at seven digits, so each id is 7 + 57 = 64 characters
    // long and no two are alike.
    std::string id = std::to_string(1000000 + i) + std::string(57, 'a');
    a.members[id] = Bytes(200, static_cast<std::uint8_t>(i));
    a.people[id] = Person{Role::User, "dept", false, ""};
    a.accounts[id] = Account{1, 2, 3, 4, 5};
  }
  for (int i = 0; i < 2000; ++i) a.audit.push_back(Entry{i, "signer", "Gave 5 tokens to someone"});
  a.plan = Bytes(20000, 7);
  return a;
}

void WriteAgreed(benchmark::State& state) {
  Agreed a = big_state(static_cast<int>(state.range(0)));
  std::size_t bytes = 0;
  for (auto _ : state) {
    auto text = agreed_to_json(a);
    bytes += text.size();
    benchmark::DoNotOptimize(text);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(bytes));
}
BENCHMARK(WriteAgreed)->Arg(10)->Arg(500);

void ReadAgreed(benchmark::State& state) {
  // The text is made once, before the loop, so that only parsing is timed.
  std::string text = agreed_to_json(big_state(static_cast<int>(state.range(0))));
  for (auto _ : state) {
    auto a = parse_agreed_json(text);
    benchmark::DoNotOptimize(a);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(text.size() * state.iterations()));
}
BENCHMARK(ReadAgreed)->Arg(10)->Arg(500);

void ApplySignedChange(benchmark::State& state) {
  std::array<std::uint8_t, 32> seed{};
  auto cluster = SigningKey::from_seed(seed);
  Agreed base = empty_cluster_state();
  std::optional<ClusterId> key = ClusterId{cluster.public_key.bytes};
  std::vector<Command> log;
  // Signing happens here, outside the timed loop, with n running from 0 to 99 so that each command
  // has its own number.
  for (std::uint64_t n = 0; n < 100; ++n)
    log.push_back(sign_change(cluster, n, change::Give{"p", 5}, 1000));
  for (auto _ : state) {
    // A fresh copy makes each pass apply the 100 commands to the same empty state; the copy is
    // part of the measured time.
    Agreed a = base;
    for (auto& c : log) apply_command(a, c, key);
    benchmark::DoNotOptimize(a);
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(log.size() * state.iterations()));
}
BENCHMARK(ApplySignedChange);

}  // namespace

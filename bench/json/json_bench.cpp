// The strict JSON reader against nlohmann's own parser on the same texts: the ratio of the two
// shows the reader's cost over plain parsing, on any machine.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "tavrin/common/json.hpp"

using namespace tavrin;

namespace {

// A text shaped like the records members send: objects of short keys, numbers, strings and byte
// arrays, a few levels deep.
std::string records(int count) {
  json::Writer w;
  w.begin_array();
  for (int i = 0; i < count; ++i) {
    w.begin_object();
    w.key("id");
    w.string(std::string(64, 'a'));
    w.key("term");
    w.u64(static_cast<std::uint64_t>(i) * 7919);
    w.key("weight");
    w.f64(0.25 * i);
    w.key("data");
    w.bytes(std::vector<std::uint8_t>(32, static_cast<std::uint8_t>(i)));
    w.key("tags");
    w.begin_array();
    for (int t = 0; t < 3; ++t) w.string("tag" + std::to_string(t));
    w.end_array();
    w.end_object();
  }
  w.end_array();
  return w.take();
}

void StrictReader(benchmark::State& state) {
  const std::string text = records(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    auto v = json::read_document(text, [](json::Reader& r) { return r.skip_value(); });
    benchmark::DoNotOptimize(v);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(StrictReader)->Arg(10)->Arg(10000);

void NlohmannParse(benchmark::State& state) {
  const std::string text = records(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    auto v = nlohmann::json::parse(text);
    benchmark::DoNotOptimize(v);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(NlohmannParse)->Arg(10)->Arg(10000);

}  // namespace

// The evaluation runs' and the ready sets' fetch readers against the stand-in worker's scripted
// outputs.
#include <gtest/gtest.h>

#include "reader_cases.hpp"
#include "tavrin/service/page/evaluation/test_sets.hpp"

namespace tavrin::service::page::evaluation::readers_test {

using namespace jobs::fixture;

// Scripted worker outputs are run through the readers by read_cases, which compares the record
// each starts from with the one it settles to. A run's "done" line becomes the result without its
// "event", and "of" comes from the items of "started". Output that stops before a last word
// settles as failed, and a fetch then also loses its set.jsonl.
TEST_F(Readers, RunAndFetchOutputsSettleTheirRecords) {
  const J running = {{"state", "running"}};
  const std::string stopped_early = "the worker stopped before it finished";
  // read_cases hands each maker a folder; the run reader takes none, so the lambda drops it.
  const auto run = [](const fs::path&) { return test_run_reader(); };
  jobs::fixture::read_cases(
      *this,
      {{"test run result without its event",
        run,
        "evaluate",
        {line({{"event", "started"}, {"items", 4}}),
         line({{"event", "done"}, {"model", "m"}, {"score", 3}})},
        running,
        {{"state", "done"}, {"of", 4}, {"model", "m"}, {"result", {{"model", "m"}, {"score", 3}}}}},
       {"test run ends early",
        run,
        "evaluate",
        {line({{"event", "item"}})},
        running,
        {{"state", "failed"}, {"why", stopped_early}},
        {"ended"}},
       {"fetch ends after progress only",
        [](const fs::path& folder) { return fetch_reader(folder); },
        "ready",
        {J{{"write_arg", 2}, {"text", "{}\n"}}, line({{"event", "fetching"}, {"done", 1}})},
        {{"state", "fetching"}},
        {{"state", "failed"}, {"done", 1}, {"why", stopped_early}},
        {"ended"},
        "meta.json",
        {},
        [](const fs::path& folder, const J&) { EXPECT_FALSE(fs::exists(folder / "set.jsonl")); }}});
}

}  // namespace tavrin::service::page::evaluation::readers_test

// The batch jobs' reader against the stand-in worker's scripted outputs.
#include <gtest/gtest.h>

#include "reader_cases.hpp"
#include "tavrin/service/page/batch/batch_start.hpp"

namespace tavrin::service::page::batch::reader_test {

using namespace jobs::fixture;

// Scripted worker lines go through the batch reader, each script starting from a running record,
// and the settled fields are compared.
TEST_F(Readers, BatchOutputsSettleTheJob) {
  const J running = {{"state", "running"}};
  const auto row = [](const fs::path&) { return batch_reader(); };
  // The first script ends without "done", so the job becomes stopped, its `until` of 5 is cleared
  // and the one answer stays counted. The second does say "done", but its `stopped` flag makes the
  // state stopped all the same.
  jobs::fixture::read_cases(
      *this,
      {{"batch waits, runs, ends early",
        row,
        "batch",
        {line({{"event", "waiting"}, {"until", 5}}), line({{"event", "item"}, {"answered", 1}})},
        running,
        {{"state", "stopped"},
         {"until", nullptr},
         {"answered", 1},
         {"why", "the worker stopped before it finished: resume it to go on"}}},
       {"batch done with stopped",
        row,
        "batch",
        {line({{"event", "done"}, {"stopped", true}, {"answered", 3}, {"failed", 0}})},
        running,
        {{"state", "stopped"}, {"answered", 3}, {"ended", "<set>"}}}});
}

}  // namespace tavrin::service::page::batch::reader_test

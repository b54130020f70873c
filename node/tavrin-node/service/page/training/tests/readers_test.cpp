// The training runs' and the versions' readers against the stand-in worker's scripted outputs.
#include <gtest/gtest.h>

#include "reader_cases.hpp"
#include "tavrin/service/page/training/run_queue.hpp"
#include "tavrin/service/page/training/version_workers.hpp"

namespace tavrin::service::page::training::readers_test {

using namespace jobs::fixture;

// A "done" that names no format leaves the record's gguf as it was, and the event's path is not
// taken over. A worker that ends without any event is settled as failed, so the record cannot stay
// "running" for good.
TEST_F(Readers, ExportOutputsSettleTheirRecord) {
  const auto row = [](const fs::path&) { return export_reader("export"); };
  jobs::fixture::read_cases(
      *this, {{"export done without a format",
               row,
               "publish",
               {line({{"event", "stage"}, {"stage", "pack"}}),
                line({{"event", "done"}, {"path", "/x"}, {"bytes", 5}})},
               {{"state", "running"}, {"format", "gguf"}},
               {{"state", "done"},
                {"stage", "pack"},
                {"format", "gguf"},
                {"bytes", 5},
                {"ended", "<set>"}},
               {},
               "export.json"},
              {"export ends early",
               row,
               "publish",
               {},
               {{"state", "running"}},
               {{"state", "failed"},
                {"why", "the worker stopped before it finished; its words are in export.log"}},
               {},
               "export.json"}});
}

// Noise between the lines is dropped, while a JSON line is kept even without an "event" key, as
// {"loss":1.5} shows.
TEST_F(Readers, TrainingEventsKeepEveryJsonLine) {
  scenario({{"", {line({{"event", "step"}}), raw("noise\n"), line({{"loss", 1.5}})}}});
  jobs::JobReading reading;
  reading.row = training_reader(tmp / "events.jsonl");
  reading.process = start("", {"run"});
  // The output is taken while `reading` still holds the process, since the whole reading is moved
  // away below.
  reading.output = reading.process->take_output();
  reading.state_file = tmp / "events.jsonl";
  // Returns once the output has been read to its end, so the file can be compared right after.
  jobs::read_job_output(std::move(reading));
  EXPECT_EQ(test_support::read_all(tmp / "events.jsonl"), "{\"event\":\"step\"}\n{\"loss\":1.5}\n");
}

}  // namespace tavrin::service::page::training::readers_test

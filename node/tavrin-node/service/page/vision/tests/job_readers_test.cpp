// The vision jobs' and the streams' readers against the stand-in worker's scripted outputs, and the
// vision jobs' limit of four at once.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "reader_cases.hpp"
#include "tavrin/device/host.hpp"
#include "tavrin/service/page/jobs/job_start.hpp"
#include "tavrin/service/page/jobs/route_helpers.hpp"
#include "tavrin/service/page/vision/job_start.hpp"
#include "tavrin/test_support/eventually.hpp"

namespace tavrin::service::page::vision::job_readers_test {

using namespace jobs::fixture;
using namespace std::chrono_literals;
using JobReaders = WorkerFixture;

// Scripts the lines a worker prints, lets a reader row turn them into the job's recorded state,
// and compares that record with what is expected. The table goes through `read_cases`; the later
// tests start their jobs themselves. Each of those that runs a worker writes its scenario first,
// and then polls with `eventually`, because the record and the list of running jobs change while
// the test goes on. That list is shared by the test and the job's reader, so a test that ran jobs
// waits for their places to be given up before the list goes out of scope.
jobs::ReaderRow vision_row(const fs::path&) { return vision_job_reader(); }
jobs::ReaderRow stream_row(const fs::path&) { return stream_reader(); }

TEST_F(JobReaders, ScriptedOutputsSettleEachKind) {
  const J running = {{"state", "running"}};
  // The two rows differ in what an end without a closing line means: a vision job settles as
  // "stopped", a stream as "failed" with a reason. A `failed` line overrides an earlier `done`,
  // and without text its `why` is null. Text that is no JSON, or an event that is a number, does
  // not end the reading: the later `tick` still becomes `last`. The over-long line is one past 16
  // MiB (16 << 20 = 16777216); the long output is 10240 lines of 1024 bytes, 10 MiB in all.
  const std::vector<jobs::fixture::ReaderCase> cases = {
      {"crlf and a last line without a line feed",
       vision_row,
       "gather",
       {raw("{\"event\":\"step\",\"n\":1}\r\n"), raw("{\"event\":\"done\",\"k\":2}")},
       running,
       {{"state", "done"},
        {"last", {{"event", "step"}, {"n", 1}}},
        {"result", {{"event", "done"}, {"k", 2}}},
        {"ended", "<set>"}}},
      {"unknown event then the end",
       vision_row,
       "gather",
       {raw("not json\n"), line({{"event", 7}}), line({{"event", "tick"}})},
       running,
       {{"state", "stopped"}, {"last", {{"event", "tick"}}}, {"ended", "<set>"}}},
      {"invalid utf-8 ends the reading",
       vision_row,
       "gather",
       {raw("{\"event\":\"x\",\"t\":\"\xc3\xbf\"}\n"), line({{"event", "done"}})},
       running,
       {{"state", "stopped"}},
       {"result", "last"}},
      {"failed without text, after done",
       vision_row,
       "autolabel",
       {line({{"event", "done"}}), line({{"event", "failed"}})},
       running,
       {{"state", "failed"}, {"why", nullptr}}},
      {"an over-long line is dropped, later lines count",
       vision_row,
       "gather",
       {J{{"long_line", (16 << 20) + 1}}, line({{"event", "done"}})},
       running,
       {{"state", "done"}},
       {"last"}},
      {"ten megabytes of output",
       vision_row,
       "gather",
       {J{{"repeat", 10240}, {"raw", std::string(1023, 'y') + "\n"}}, line({{"event", "done"}})},
       running,
       {{"state", "done"}}},
      {"crash without a closing line",
       vision_row,
       "gather",
       {line({{"event", "tick"}}), J{{"crash", true}}},
       running,
       {{"state", "stopped"}}},
      {"stream ends without a stop",
       stream_row,
       "stream",
       {line({{"event", "tick"}, {"frames", 9}})},
       running,
       {{"state", "failed"},
        {"frames", 9},
        {"why", "the stream broke off: the worker stopped reading it"}}},
  };
  jobs::fixture::read_cases(*this, cases);
}

// A stream stopped whose worker then ends without its closing line is stopped, not broken off,
// and the mark stays in its record.
TEST_F(JobReaders, AStopAfterTheLastLineStillCounts) {
  // The worker reports `opened` and then waits on its input, so it is still running when the stop
  // comes and has printed no closing line.
  scenario({{"stream", J::array({J{{"line", {{"event", "opened"}, {"task", "detect"}}}},
                                 J{{"wait_input", true}}})}});
  const auto streams_table = jobs::fixture::lasting_list();
  jobs::RunningJobs& streams = *streams_table;
  auto folder = jobs::make_job_folder(data / "streams", "s-");
  ASSERT_TRUE(folder);
  const fs::path meta = folder->path / "meta.json";
  // `StopOnClose` goes with the scripted wait for input: the worker has nothing else to end it.
  auto child = jobs::start_worker(
      {data, "stream", {"run"}, folder->path, jobs::WorkerInput::StopOnClose, {}});
  ASSERT_TRUE(child);
  // The process is moved into the job, so `child` is not used again. The folder's id is also the
  // key that `stop_job` and `contains` look the job up by, and `meta` is the file polled below.
  ASSERT_TRUE(jobs::start_job(
      {.process = std::move(*child),
       .row = stream_reader(),
       .state = {{"state", "running"}},
       .state_file = meta,
       .list = streams_table,
       .id = folder->id,
       .record = device::WorkerRecord{folder->id, folder->path / "worker.log", {}, "stream", 0}}));
  // Seeing the task in the record proves that the reader has taken the `opened` line. Stopping
  // earlier could overtake that line, and the test would no longer cover a stop after the last
  // one.
  ASSERT_TRUE(test_support::eventually(
      [&] { return jobs::read_json_file(meta).value("task", "") == "detect"; }, 30s, 20ms));
  EXPECT_TRUE(jobs::stop_job(streams, folder->id, meta));
  // A record without a state reads as "" and would end this wait too, so the exact state is
  // checked further down.
  ASSERT_TRUE(test_support::eventually(
      [&] { return jobs::read_json_file(meta).value("state", "") != "running"; }, 30s, 20ms));
  // The job's reader uses the list until it has let the job's place go: the node's own lists live
  // as long as the process, this one only as long as the test.
  ASSERT_TRUE(test_support::eventually([&] { return !streams.contains(folder->id); }, 30s, 20ms));
  const J state = jobs::read_json_file(meta);
  // Without the stop this same ending would settle as "failed", as the table's last case shows.
  EXPECT_EQ(state["state"], "stopped") << state.dump();
  EXPECT_EQ(state["stopping"], true);
}

TEST_F(JobReaders, AFifthVisionJobWaitsForOneToEnd) {
  // No worker ends by itself, so each job started keeps its place until it is stopped.
  scenario({{"gather", J::array({J{{"wait_input", true}}})}});
  const auto vision_table = jobs::fixture::lasting_list();
  jobs::RunningJobs& vision = *vision_table;
  std::vector<std::string> ids;
  for (int i = 0; i < 4; ++i) {
    auto id =
        start_vision_job(vision_table, {data, "gather", "s1", "gather", {"run"}, J::object(), {}});
    ASSERT_TRUE(id) << id.error().message;
    ids.push_back(*id);
  }
  // The arguments are those of the four admitted jobs, which leaves the count as the only ground
  // for refusal.
  auto fifth =
      start_vision_job(vision_table, {data, "gather", "s1", "gather", {"run"}, J::object(), {}});
  ASSERT_FALSE(fifth);
  EXPECT_EQ(jobs::refusal_status(fifth.error().kind), 409u);
  EXPECT_EQ(fifth.error().message, "four jobs run already: wait for one to end");
  EXPECT_TRUE(jobs::stop_job(vision, ids[0], std::nullopt));
  // A stop does not free the place at once: starting the next job before the size falls from 4 to
  // 3 could meet the same 409.
  ASSERT_TRUE(test_support::eventually([&] { return vision.size() == 3; }, 30s, 20ms));
  auto admitted =
      start_vision_job(vision_table, {data, "gather", "s1", "gather", {"run"}, J::object(), {}});
  // Not an ASSERT, so that a failure here still reaches the stops at the end; they check
  // `admitted` before using it.
  EXPECT_TRUE(admitted);
  // The reader lets the job's place go before it writes how the job ended.
  const fs::path first = vision_jobs_folder(data) / ids[0] / "meta.json";
  ASSERT_TRUE(test_support::eventually(
      [&] { return jobs::read_json_file(first).value("state", "") != "running"; }, 30s, 20ms));
  const J meta = jobs::read_json_file(first);
  EXPECT_EQ(meta["state"], "stopped");
  EXPECT_EQ(meta["kind"], "gather");
  // Looks for the second job, since the first has been stopped. A job is listed under its id, with
  // the route that stops it.
  bool listed = false;
  for (const auto& w : device::list_workers())
    listed |= w.name == ids[1] && w.stop == "/vision/v1/jobs/" + ids[1] + "/stop";
  EXPECT_TRUE(listed);
  // The results are ignored because `ids[0]` has ended already.
  for (const auto& id : ids) jobs::stop_job(vision, id, std::nullopt);
  if (admitted) jobs::stop_job(vision, *admitted, std::nullopt);
  // The readers still use the list, so it must be empty before the test lets it go.
  ASSERT_TRUE(test_support::eventually([&] { return vision.size() == 0; }, 30s, 20ms));
}

TEST_F(JobReaders, NoPackageWhereTavrinTrainPoints) {
  ::setenv("TAVRIN_TRAIN", tmp.path.c_str(), 1);
  // A new, empty list rules out the limit of four as the cause, and the kind of refusal differs
  // too: 503, not 409.
  auto job = start_vision_job(std::make_shared<jobs::RunningJobs>(),
                              {data, "gather", "", "gather", {}, J::object(), {}});
  ASSERT_FALSE(job);
  EXPECT_EQ(jobs::refusal_status(job.error().kind), 503u);
}

}  // namespace tavrin::service::page::vision::job_readers_test

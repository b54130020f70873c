// A batch job's worker started with the stand-in worker: its command line, its log across starts,
// and the job's state; and the job folders named by seconds and nanoseconds.
#include "tavrin/service/page/batch/batch_start.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <future>
#include <regex>
#include <thread>

#include "tavrin/service/page/jobs/job_start.hpp"
#include "tavrin/test_support/eventually.hpp"
#include "worker_fixture.hpp"

using namespace tavrin;
using namespace tavrin::service::page::batch;
namespace jobs = tavrin::service::page::jobs;
using OJ = nlohmann::ordered_json;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

using BatchStartTest = jobs::fixture::WorkerFixture;

// The cases cover a meta with no keys, one with text values, values of the wrong type and a null
// meta. A wrong type must act like a missing key: "requests" 1 gives an empty word, and "night" as
// the text "true" adds no flag.
TEST(BatchWorkerArgs, TheMetaMakesTheCommandLine) {
  using Args = std::vector<std::string>;
  struct Case {
    OJ meta;
    bool failed;
    Args args;
  };
  const Case cases[] = {
      {OJ::object(), false, {"run", "", "", "--api", ""}},
      {{{"requests", "/r"}, {"result", "/o"}, {"api", "http://127.0.0.1:1"}, {"model", "m"}},
       false,
       {"run", "/r", "/o", "--api", "http://127.0.0.1:1", "--model", "m"}},
      {{{"requests", 1}, {"model", ""}, {"night", true}},
       true,
       {"run", "", "", "--api", "", "--night", "--failed"}},
      {{{"model", 5}, {"night", "true"}}, false, {"run", "", "", "--api", ""}},
      {nullptr, true, {"run", "", "", "--api", "", "--failed"}},
  };
  for (const auto& c : cases) {
    // The meta is named in a failure's output, since the loop would otherwise not tell which case
    // broke.
    SCOPED_TRACE(c.meta.dump());
    EXPECT_EQ(batch_worker_args(c.meta, c.failed), c.args);
  }
}

// Two folders made one right after the other must differ. The nanoseconds are padded to nine
// digits, so an id looks like "b-1700000000-000000042".
TEST(BatchFolders, NamedBySecondsAndNineDigitsOfNanoseconds) {
  test_support::TempFolder tmp;
  auto a = jobs::make_second_job_folder(tmp / "batch", "b-");
  auto b = jobs::make_second_job_folder(tmp / "batch", "b-");
  ASSERT_TRUE(a && b);
  EXPECT_NE(a->id, b->id);
  EXPECT_TRUE(std::regex_match(a->id, std::regex("b-[0-9]+-[0-9]{9}"))) << a->id;
  EXPECT_TRUE(fs::is_directory(a->path));
}

TEST_F(BatchStartTest, AStartMarksTheJobRunningAndEachStartAddsToItsLog) {
  scenario(
      {{"batch", OJ::array({OJ{{"stderr", "said\n"}}, OJ{{"wait_input", true}},
                            OJ{{"line", {{"event", "done"}, {"answered", 2}, {"failed", 0}}}}})}});
  const auto running_table = jobs::fixture::lasting_list();
  jobs::RunningJobs& running = *running_table;
  auto folder = jobs::make_second_job_folder(data / "batch", "b-");
  ASSERT_TRUE(folder);
  const fs::path meta_path = folder->path / "meta.json";
  // The old "why" and "ended" must be overwritten, while "stopping" is absent and must be added as
  // null.
  const OJ meta{{"name", "n"}, {"state", "stopped"}, {"why", "old"}, {"ended", 5}};
  // Both rounds use the same folder and the same meta, so the second is a resume as far as the log
  // is concerned.
  for (int start = 0; start < 2; ++start) {
    SCOPED_TRACE(start);
    ASSERT_EQ(start_batch_worker(running_table, {data, folder->path, folder->id, meta, false}),
              std::nullopt);
    // The record is read with no wait: the start must have written it before returning. The worker
    // is still waiting for its input, so its reader can't have moved the state on.
    const OJ state = jobs::read_json_file(meta_path);
    EXPECT_EQ(state["state"], "running");
    for (const char* key : {"why", "ended", "stopping"}) {
      ASSERT_TRUE(state.contains(key)) << key;
      EXPECT_TRUE(state[key].is_null()) << key;
    }
    EXPECT_EQ(state["name"], "n");
    EXPECT_TRUE(running.contains(folder->id));
    const auto listed = device::list_workers();
    ASSERT_FALSE(listed.empty());
    EXPECT_EQ(listed.back().kind, "batch");
    EXPECT_EQ(listed.back().stop, "/batch/v1/jobs/" + folder->id + "/stop");
    ASSERT_TRUE(jobs::stop_job(running, folder->id, meta_path));
    // Leaving the list and settling the record are two moments, the first before the second.
    // Waiting for both keeps the next round's start from meeting the old reader.
    ASSERT_TRUE(test_support::eventually([&] { return !running.contains(folder->id); }, 30s, 20ms));
    ASSERT_TRUE(test_support::eventually(
        [&] { return jobs::read_json_file(meta_path).value("state", "") == "stopped"; }, 30s,
        20ms));
  }
  std::ifstream log(folder->path / "worker.log");
  const std::string said(std::istreambuf_iterator<char>(log), {});
  // One line from each start: a log opened afresh would hold only the last.
  EXPECT_EQ(said, "said\nsaid\n");
}

// A job started again while the reader of its earlier worker is still settling it: that reader
// finds the job listed again and leaves the new worker's state alone.
TEST_F(BatchStartTest, TheReaderOfAnEndedWorkerLeavesAJobStartedAgainAlone) {
  // This worker ends without a closing line, so its reader would normally mark the job "stopped"
  // with a reason. That is the trace the test looks for.
  scenario({{"batch", OJ::array({OJ{{"wait_input", true}}})}});
  const auto running_table = jobs::fixture::lasting_list();
  jobs::RunningJobs& running = *running_table;
  auto folder = jobs::make_second_job_folder(data / "batch", "b-");
  ASSERT_TRUE(folder);
  const fs::path meta_path = folder->path / "meta.json";
  ASSERT_TRUE(jobs::write_json_atomic(meta_path, {{"state", "running"}}));
  // The worker and its reading are put together by hand, because the test needs the hook that
  // tells when the old reader is through.
  auto old =
      jobs::start_worker({data, "batch", {}, folder->path, jobs::WorkerInput::StopOnClose, {}});
  ASSERT_TRUE(old);
  std::promise<void> settled;
  jobs::JobReading reading;
  reading.row = batch_reader();
  // The output is taken before the process moves into the list, after which `old` no longer holds
  // it.
  reading.output = old->take_output();
  reading.state = {{"state", "running"}};
  reading.state_file = meta_path;
  reading.list = running_table;
  reading.key = folder->id;
  reading.at_end = [&settled] { settled.set_value(); };
  running.insert(folder->id, std::move(*old));
  {
    // The job's lock held: the old reader gets no further than taking its worker out.
    const auto lock = jobs::job_lock(meta_path);
    // The reader needs this lock to settle the job, so everything up to the end of the block
    // happens between its taking the worker out and its look at the record.
    std::unique_lock hold(*lock);
    ASSERT_TRUE(jobs::start_reader(std::move(reading)));
    // Closing the input ends the old worker, and its reader then takes the entry out of the list.
    ASSERT_TRUE(running.close_input(folder->id));
    ASSERT_TRUE(test_support::eventually([&] { return !running.contains(folder->id); }, 30s, 20ms));
    // The resume, as a start makes it under the same lock: a new worker entered, its state written.
    auto again =
        jobs::start_worker({data, "batch", {}, folder->path, jobs::WorkerInput::StopOnClose, {}});
    ASSERT_TRUE(again);
    // The new worker goes in under the same id while the lock is held. Were the lock let go first,
    // the old reader could find no entry and write "stopped".
    running.insert(folder->id, std::move(*again));
    ASSERT_TRUE(jobs::write_json_atomic(meta_path, {{"state", "running"}, {"why", nullptr}}));
  }
  // This wait must come after the block: with the lock still held, the reader could not finish and
  // the test would hang.
  settled.get_future().wait();
  const OJ state = jobs::read_json_file(meta_path);
  EXPECT_EQ(state["state"], "running") << state.dump();
  // A reader that had settled the job would have left its text here.
  EXPECT_TRUE(state["why"].is_null()) << state.dump();
  // No reader follows the second worker, so the test takes it out of the list and ends it itself.
  auto again = running.take(folder->id);
  ASSERT_TRUE(again);
  again->kill();
  again->wait();
}

// The variable points to a folder that doesn't exist, so no worker package is found and the start
// must refuse before its first effect.
TEST_F(BatchStartTest, WithoutThePackageNothingIsTouched) {
  ::setenv("TAVRIN_TRAIN", (tmp / "nowhere").c_str(), 1);
  const auto running_table = jobs::fixture::lasting_list();
  jobs::RunningJobs& running = *running_table;
  const fs::path folder = data / "batch" / "b-1-000000000";
  fs::create_directories(folder);
  EXPECT_EQ(start_batch_worker(running_table, {data, folder, "b-1-000000000", OJ::object(), false}),
            std::string(jobs::kNotInstalled));
  // Neither worker.log nor meta.json may appear, which holds only while the package check comes
  // ahead of the worker's start and the state's writing.
  EXPECT_TRUE(fs::is_empty(folder));
  EXPECT_EQ(running.size(), 0u);
}

}  // namespace

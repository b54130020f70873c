// Starting, listing and stopping jobs with the stand-in worker; the job folders and records.
#include "tavrin/service/page/jobs/job_start.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "tavrin/common/time.hpp"
#include "tavrin/device/secrets.hpp"
#include "tavrin/test_support/file_size_limit.hpp"
#include "worker_fixture.hpp"

using namespace tavrin;
using namespace tavrin::service::page::jobs;
using J = nlohmann::json;
namespace fs = std::filesystem;

namespace {

using JobStart = fixture::WorkerFixture;

bool eventually(const std::function<bool()>& done) {
  for (int i = 0; i < 1500; ++i) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

TEST_F(JobStart, StopMarksThenEndsTheJobStopped) {
  scenario({{"batch",
             J::array({J{{"line", {{"event", "item"}, {"answered", 1}}}}, J{{"wait_input", true}},
                       J{{"line", {{"event", "done"}, {"answered", 1}}}}})}});
  RunningJobs& batch = fixture::lasting_list();
  auto folder = make_job_folder(data / "batch", "b-");
  ASSERT_TRUE(folder);
  const fs::path meta = folder->path / "meta.json";
  auto child = start_worker({data, "batch", {"run"}, folder->path, WorkerInput::StopOnClose, {}});
  ASSERT_TRUE(child);
  ASSERT_TRUE(start_job({std::move(*child),
                         &batch,
                         folder->id,
                         {{"state", "running"}},
                         meta,
                         ReaderKind::Batch,
                         {folder->id, folder->path / "worker.log", {}, "batch", 0}},
                        std::nullopt));
  ASSERT_TRUE(eventually([&] { return read_json_file(meta).value("answered", 0) == 1; }));
  EXPECT_TRUE(stop_job(batch, folder->id, meta));
  ASSERT_TRUE(eventually([&] { return !batch.contains(folder->id); }));
  ASSERT_TRUE(eventually([&] { return read_json_file(meta).value("state", "") == "stopped"; }));
  EXPECT_EQ(read_json_file(meta)["stopping"], true);
  EXPECT_FALSE(stop_job(batch, folder->id, meta));
}

// A stream stopped whose worker then ends without its closing line is stopped, not broken off,
// and the mark stays in its record.
TEST_F(JobStart, AStopAfterTheLastLineStillCounts) {
  scenario({{"stream", J::array({J{{"line", {{"event", "opened"}, {"task", "detect"}}}},
                                 J{{"wait_input", true}}})}});
  RunningJobs& streams = fixture::lasting_list();
  auto folder = make_job_folder(data / "streams", "s-");
  ASSERT_TRUE(folder);
  const fs::path meta = folder->path / "meta.json";
  auto child = start_worker({data, "stream", {"run"}, folder->path, WorkerInput::StopOnClose, {}});
  ASSERT_TRUE(child);
  ASSERT_TRUE(start_job({std::move(*child),
                         &streams,
                         folder->id,
                         {{"state", "running"}},
                         meta,
                         ReaderKind::Stream,
                         {folder->id, folder->path / "worker.log", {}, "stream", 0}},
                        std::nullopt));
  ASSERT_TRUE(eventually([&] { return read_json_file(meta).value("task", "") == "detect"; }));
  EXPECT_TRUE(stop_job(streams, folder->id, meta));
  ASSERT_TRUE(eventually([&] { return read_json_file(meta).value("state", "") != "running"; }));
  // The job's reader uses the list until it has let the job's place go: the node's own lists live
  // as long as the process, this one only as long as the test.
  ASSERT_TRUE(eventually([&] { return !streams.contains(folder->id); }));
  const J state = read_json_file(meta);
  EXPECT_EQ(state["state"], "stopped") << state.dump();
  EXPECT_EQ(state["stopping"], true);
}

TEST_F(JobStart, AFifthVisionJobWaitsForOneToEnd) {
  scenario({{"gather", J::array({J{{"wait_input", true}}})}});
  RunningJobs& vision = fixture::lasting_list();
  std::vector<std::string> ids;
  for (int i = 0; i < 4; ++i) {
    auto id = start_vision_job(vision, {data, "gather", "s1", "gather", {"run"}, J::object(), {}});
    ASSERT_TRUE(id) << id.error().message;
    ids.push_back(*id);
  }
  auto fifth = start_vision_job(vision, {data, "gather", "s1", "gather", {"run"}, J::object(), {}});
  ASSERT_FALSE(fifth);
  EXPECT_EQ(fifth.error().status, 409u);
  EXPECT_EQ(fifth.error().message, "four jobs run already: wait for one to end");
  EXPECT_TRUE(stop_job(vision, ids[0], std::nullopt));
  ASSERT_TRUE(eventually([&] { return vision.size() == 3; }));
  auto admitted =
      start_vision_job(vision, {data, "gather", "s1", "gather", {"run"}, J::object(), {}});
  EXPECT_TRUE(admitted);
  // The reader lets the job's place go before it writes how the job ended.
  const fs::path first = vision_jobs_folder(data) / ids[0] / "meta.json";
  ASSERT_TRUE(eventually([&] { return read_json_file(first).value("state", "") != "running"; }));
  const J meta = read_json_file(first);
  EXPECT_EQ(meta["state"], "stopped");
  EXPECT_EQ(meta["kind"], "gather");
  bool listed = false;
  for (const auto& w : device::list_workers())
    listed |= w.name == ids[1] && w.stop == "/vision/v1/jobs/" + ids[1] + "/stop";
  EXPECT_TRUE(listed);
  for (const auto& id : ids) stop_job(vision, id, std::nullopt);
  if (admitted) stop_job(vision, *admitted, std::nullopt);
  ASSERT_TRUE(eventually([&] { return vision.size() == 0; }));
}

// A job's one place is held from the check until its worker enters, and while it is listed.
TEST_F(JobStart, AJobHasOnePlace) {
  scenario({{"stream", J::array({J{{"wait_input", true}}})}});
  RunningJobs& streams = fixture::lasting_list();
  auto place = streams.admit_one("c-1");
  ASSERT_TRUE(place);
  EXPECT_FALSE(streams.admit_one("c-1"));
  EXPECT_TRUE(streams.admit_one("c-2"));  // given back at once
  EXPECT_FALSE(streams.contains("c-1"));
  // Held places count against a limit too.
  EXPECT_FALSE(streams.admit(1));
  auto child = start_worker({data, "stream", {"run"}, data, WorkerInput::StopOnClose, {}});
  ASSERT_TRUE(child) << child.error().message;
  place->enter("c-1", std::move(*child));
  EXPECT_TRUE(streams.contains("c-1"));
  EXPECT_FALSE(streams.admit_one("c-1"));
  auto listed = streams.take("c-1");
  ASSERT_TRUE(listed);
  listed->close_stdin();
  listed->wait();
  EXPECT_TRUE(streams.admit_one("c-1"));
  EXPECT_TRUE(streams.admit(1));
}

TEST_F(JobStart, ATakenMillisecondTakesTheNext) {
  const std::int64_t now = now_unix_ms();
  for (std::int64_t ms = now; ms < now + 50; ++ms)
    fs::create_directories(data / ("j-" + std::to_string(ms)));
  auto a = make_job_folder(data, "j-");
  auto b = make_job_folder(data, "j-");
  ASSERT_TRUE(a && b);
  EXPECT_NE(a->id, b->id);
  EXPECT_TRUE(fs::is_directory(a->path) && fs::is_directory(b->path));
  EXPECT_GE(std::stoll(a->id.substr(2)), now + 50);
}

TEST_F(JobStart, ARecordStaysWholeOnAFullDisk) {
  const fs::path meta = data / "meta.json";
  ASSERT_TRUE(write_json_atomic(meta, {{"state", "running"}}));
  {
    test_support::FileSizeLimit full(64);
    EXPECT_FALSE(write_json_atomic(meta, {{"state", "done"}, {"result", std::string(4096, 'r')}}));
  }
  EXPECT_EQ(read_json_file(meta), J({{"state", "running"}}));
  // Nothing is left beside it.
  EXPECT_EQ(std::distance(fs::directory_iterator(data), fs::directory_iterator()), 1);
}

TEST_F(JobStart, WorkersGetTheTokenThePackagePathAndAFolderOfTheNode) {
  ASSERT_TRUE(device::store_secret(data, "huggingface", "hf_" + std::string(34, 'B')));
  ::setenv("PYTHONPATH", (tmp / "elsewhere").c_str(), 1);
  // A package planted in the node's own working folder would run in place of the real one.
  const fs::path planted = tmp / "planted";
  fs::create_directories(planted / "tavrin_train");
  test_support::write_all(planted / "tavrin_train" / "__init__.py", "");
  test_support::write_all(planted / "tavrin_train" / "batch.py",
                          "open('" + (tmp / "planted-ran").string() + "', 'w').write('x')\n");
  const fs::path before = fs::current_path();
  fs::current_path(planted);
  const fs::path seen = tmp / "seen.json";
  scenario({{"batch", J::array({J{{"env_to_arg", 0},
                                  {"names", {"HF_TOKEN", "PYTHONPATH", "PYTHONSAFEPATH"}}}})}});
  auto child = start_worker({data, "batch", {seen.string()}, {}, WorkerInput::Discard, {}});
  fs::current_path(before);
  ::unsetenv("PYTHONPATH");
  ASSERT_TRUE(child) << child.error().message;
  child->wait();
  const J env = read_json_file(seen);
  EXPECT_EQ(env["HF_TOKEN"], "hf_" + std::string(34, 'B'));
  EXPECT_EQ(env["PYTHONPATH"], fixture::standin_folder().string());
  EXPECT_EQ(env["PYTHONSAFEPATH"], "1");
  EXPECT_EQ(fs::path(env["cwd"].get<std::string>()), fs::canonical(data));
  EXPECT_FALSE(fs::exists(tmp / "planted-ran"));
  const auto index = device::load_secrets_index(data);
  EXPECT_NE(index.dump().find("a training worker"), std::string::npos);
}

TEST_F(JobStart, NoPackageWhereTavrinTrainPoints) {
  ::setenv("TAVRIN_TRAIN", tmp.path.c_str(), 1);
  auto child = start_worker({data, "batch", {}, data, WorkerInput::Discard, {}});
  ASSERT_FALSE(child);
  EXPECT_EQ(child.error().message, kNotInstalled);
  auto job = start_vision_job(*std::make_unique<RunningJobs>(),
                              {data, "gather", "", "gather", {}, J::object(), {}});
  ASSERT_FALSE(job);
  EXPECT_EQ(job.error().status, 503u);
}

}  // namespace

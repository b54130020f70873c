// Starting, listing and stopping jobs with the stand-in worker; the job folders and records.
#include "tavrin/service/page/jobs/job_start.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "tavrin/common/time.hpp"
#include "tavrin/device/secrets.hpp"
#include "tavrin/test_support/eventually.hpp"
#include "tavrin/test_support/file_size_limit.hpp"
#include "worker_fixture.hpp"

using namespace tavrin;
using namespace tavrin::service::page::jobs;
using J = nlohmann::json;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

using JobStart = fixture::WorkerFixture;

// A row that takes the stop's mark over: each line's "answered" copied, the job stopped at its
// end when a stop asked it, done otherwise.
ReaderRow stopping_row() {
  ReaderRow row;
  // The stop's mark is written to the state file while the reader works on a state of its own;
  // on_line below can choose "stopped" only if that mark reaches `s`.
  row.takeover = true;
  row.on_line = [](nlohmann::ordered_json& s, const WorkerLine& l) {
    copy_members(s, l.value, {"answered"});
    // Only the "done" line settles the state; earlier lines leave it at "running" even when a stop
    // has been asked.
    if (l.event == "done") s["state"] = is_true(s, "stopping") ? "stopped" : "done";
    return true;
  };
  return row;
}

// The worker prints one line, then waits on its input until the stop lets it go on to "done". That
// last line is read after the mark was set, so the job ends "stopped" and not "done".
TEST_F(JobStart, StopMarksThenEndsTheJobStopped) {
  scenario({{"gather",
             J::array({J{{"line", {{"event", "item"}, {"answered", 1}}}}, J{{"wait_input", true}},
                       J{{"line", {{"event", "done"}, {"answered", 1}}}}})}});
  const auto running_table = fixture::lasting_list();
  RunningJobs& running = *running_table;
  auto folder = make_job_folder(data / "jobs", "j-");
  ASSERT_TRUE(folder);
  const fs::path meta = folder->path / "meta.json";
  auto child = start_worker({data, "gather", {"run"}, folder->path, WorkerInput::StopOnClose, {}});
  ASSERT_TRUE(child);
  ASSERT_TRUE(start_job(
      {.process = std::move(*child),
       .row = stopping_row(),
       .state = {{"state", "running"}},
       .state_file = meta,
       .list = running_table,
       .id = folder->id,
       .record = device::WorkerRecord{folder->id, folder->path / "worker.log", {}, "job", 0}}));
  // Seeing the first line's value in the file proves that the reader is at work and the worker has
  // got past its first step, so the stop meets a job under way.
  ASSERT_TRUE(test_support::eventually(
      [&] { return read_json_file(meta).value("answered", 0) == 1; }, 30s, 20ms));
  EXPECT_TRUE(stop_job(running, folder->id, meta));
  // Leaving the list and the final state showing in the file are separate events, so each is
  // polled for.
  ASSERT_TRUE(test_support::eventually([&] { return !running.contains(folder->id); }, 30s, 20ms));
  ASSERT_TRUE(test_support::eventually(
      [&] { return read_json_file(meta).value("state", "") == "stopped"; }, 30s, 20ms));
  EXPECT_EQ(read_json_file(meta)["stopping"], true);
  // The job has left the list, so a second stop finds nothing to stop.
  EXPECT_FALSE(stop_job(running, folder->id, meta));
}

// A job's one place is held from the check until its worker enters, and while it is listed.
TEST_F(JobStart, AJobHasOnePlace) {
  scenario({{"gather", J::array({J{{"wait_input", true}}})}});
  const auto running_table = fixture::lasting_list();
  RunningJobs& running = *running_table;
  // The place is kept in a variable because its lifetime is the reservation: "c-1" is refused
  // while it lives, though contains() stays false until a worker enters.
  auto place = running.admit_one("c-1");
  ASSERT_TRUE(place);
  EXPECT_FALSE(running.admit_one("c-1"));
  EXPECT_TRUE(running.admit_one("c-2"));  // given back at once
  EXPECT_FALSE(running.contains("c-1"));
  // Held places count against a limit too.
  EXPECT_FALSE(running.admit(1));
  auto child = start_worker({data, "gather", {"run"}, data, WorkerInput::StopOnClose, {}});
  ASSERT_TRUE(child) << child.error().message;
  place->enter("c-1", std::move(*child));
  EXPECT_TRUE(running.contains("c-1"));
  EXPECT_FALSE(running.admit_one("c-1"));
  // take() ends the listing but not the process. The worker is still waiting on its input, so
  // closing that has to come before wait(), which would otherwise block.
  auto listed = running.take("c-1");
  ASSERT_TRUE(listed);
  listed->close_stdin();
  listed->wait();
  EXPECT_TRUE(running.admit_one("c-1"));
  EXPECT_TRUE(running.admit(1));
}

// Folder names carry a millisecond, so two jobs made at once could collide. Occupying a run of
// names in advance forces the collision.
TEST_F(JobStart, ATakenMillisecondTakesTheNext) {
  const std::int64_t now = now_unix_ms();
  // If now is 1000, j-1000 to j-1049 are taken, and the first free name is j-1050 or later. The
  // check below cuts off the two characters "j-" to compare the number.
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
    // The 4096-character result cannot fit in 64 bytes, so the write must fail, and the earlier
    // record has to survive it unchanged.
    test_support::FileSizeLimit full(64);
    EXPECT_FALSE(write_json_atomic(meta, {{"state", "done"}, {"result", std::string(4096, 'r')}}));
  }
  EXPECT_EQ(read_json_file(meta), J({{"state", "running"}}));
  // Nothing is left beside it.
  EXPECT_EQ(std::distance(fs::directory_iterator(data), fs::directory_iterator()), 1);
}

// The scripted worker writes the variables and working folder it sees to seen.json, so the checks
// read what really reached the child and not what the start meant to pass.
TEST_F(JobStart, WorkersGetTheTokenThePackagePathAndAFolderOfTheNode) {
  ASSERT_TRUE(device::store_secret(data, "huggingface", "hf_" + std::string(34, 'B')));
  ::setenv("PYTHONPATH", (tmp / "elsewhere").c_str(), 1);
  // A package planted in the node's own working folder would run in place of the real one.
  const fs::path planted = tmp / "planted";
  fs::create_directories(planted / "tavrin_train");
  test_support::write_all(planted / "tavrin_train" / "__init__.py", "");
  test_support::write_all(planted / "tavrin_train" / "gather.py",
                          "open('" + (tmp / "planted-ran").string() + "', 'w').write('x')\n");
  const fs::path before = fs::current_path();
  // The working folder belongs to the whole process. It is changed just around the start and put
  // back before the first assertion that could leave the test.
  fs::current_path(planted);
  const fs::path seen = tmp / "seen.json";
  scenario({{"gather", J::array({J{{"env_to_arg", 0},
                                   {"names", {"HF_TOKEN", "PYTHONPATH", "PYTHONSAFEPATH"}}}})}});
  // The empty folder makes the start fall back on the data folder, which the "cwd" check below
  // confirms.
  auto child = start_worker({data, "gather", {seen.string()}, {}, WorkerInput::Discard, {}});
  fs::current_path(before);
  ::unsetenv("PYTHONPATH");
  ASSERT_TRUE(child) << child.error().message;
  child->wait();
  const J env = read_json_file(seen);
  EXPECT_EQ(env["HF_TOKEN"], "hf_" + std::string(34, 'B'));
  EXPECT_EQ(env["PYTHONPATH"], fixture::standin_folder().string());
  EXPECT_EQ(env["PYTHONSAFEPATH"], "1");
  // canonical() resolves symbolic links, since a process reports its working folder in resolved
  // form.
  EXPECT_EQ(fs::path(env["cwd"].get<std::string>()), fs::canonical(data));
  EXPECT_FALSE(fs::exists(tmp / "planted-ran"));
  const auto index = device::load_secrets_index(data);
  // Handing the stored token to a worker leaves a note of that use in the secrets index.
  EXPECT_NE(index.dump().find("a training worker"), std::string::npos);
}

// The variable points at a folder that holds no package, so the start fails at its first check
// with kNotInstalled and spawns nothing.
TEST_F(JobStart, NoPackageWhereTavrinTrainPoints) {
  ::setenv("TAVRIN_TRAIN", tmp.path.c_str(), 1);
  auto child = start_worker({data, "gather", {}, data, WorkerInput::Discard, {}});
  ASSERT_FALSE(child);
  EXPECT_EQ(child.error().message, kNotInstalled);
}

}  // namespace

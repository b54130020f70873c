// The record that every job's state file holds: files as nodes have written them read, a key of
// the record with a value of another type is refused with words that say where, and a state that
// does not read is never settled over; a list's view of a job whose worker ends as it looks.
#include "tavrin/service/page/jobs/job_state.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <fstream>
#include <future>

#include "tavrin/service/page/jobs/job_files.hpp"
#include "tavrin/service/page/jobs/job_start.hpp"
#include "tavrin/test_support/temp_folder.hpp"

namespace tavrin::service::page::jobs {
namespace {

namespace fs = std::filesystem;

void write_text(const fs::path& file, std::string_view text) {
  std::ofstream(file, std::ios::binary) << text;
}

TEST(JobStateRecord, FilesAsTheKindsWriteThemRead) {
  const struct {
    std::string_view text;
    std::string_view state;
    bool stopping;
  } cases[] = {
      // A batch job stopped by hand, with the keys of its kind around the record's.
      {R"({"name":"n","created":10,"state":"stopped","why":null,"stopping":true,"ended":20,)"
       R"("counts":{"done":3,"failed":[1,2]}})",
       "stopped", true},
      // A knowledge set being read: no stop asked.
      {R"({"done":0,"folder":"/d","name":"s","of":0,"started":5,"state":"reading"})", "reading",
       false},
      // A batch job going: its stop mark is null until a stop is asked.
      {R"({"name":"n","state":"running","stopping":null})", "running", false},
      // The first state of a kind that writes nothing of the two.
      {R"({"kind":"gather"})", "", false},
      {"{}", "", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const auto read = read_job_state(c.text);
    ASSERT_TRUE(read) << read.error().message;
    EXPECT_EQ(read->state, c.state);
    EXPECT_EQ(read->stop_asked(), c.stopping);
  }
}

TEST(JobStateRecord, AWrongValueIsRefusedWithWhereItStands) {
  test_support::TempFolder tmp;
  const fs::path file = tmp.path / "meta.json";
  const struct {
    std::string_view text;
    std::string_view says;
  } cases[] = {
      {R"({"state":5})", "invalid type: integer `5`, expected a string"},
      {R"({"state":"done","stopping":"yes"})", "expected a boolean"},
      {R"({"state":"done","state":"done"})", "duplicate field `state`"},
      {R"("done")", "expected struct JobState"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    write_text(file, c.text);
    const auto read = read_job_state_file(file);
    ASSERT_FALSE(read);
    EXPECT_EQ(read.error().kind, ErrorKind::Invalid);
    EXPECT_TRUE(read.error().message.starts_with(file.string() + ": ")) << read.error().message;
    EXPECT_NE(read.error().message.find(c.says), std::string::npos) << read.error().message;
    EXPECT_NE(read.error().message.find("column"), std::string::npos) << read.error().message;
  }
  const auto missing = read_job_state_file(tmp.path / "none.json");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind, ErrorKind::NotFound);
}

TEST(JobStateRecord, OnlyAStateThatReadsIsSettled) {
  test_support::TempFolder tmp;
  const fs::path file = tmp.path / "meta.json";
  RunningJobs running;
  const auto left = [](const JobState& s) { return s.state == "running"; };
  const auto settle = [](nlohmann::ordered_json& s) { s["state"] = "stopped"; };
  const struct {
    std::string_view text;
    bool settled;
  } cases[] = {
      {R"({"state":"running","stopping":false,"own":[1]})", true},
      {R"({"state":"running","stopping":null,"own":[2]})", true},
      {R"({"state":"running","stopping":1})", false},
      // The record reads an array of its values too; only an object is a state file.
      {R"(["running",false])", false},
      {R"({"state":"done"})", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    write_text(file, c.text);
    const auto before = read_json_file(file);
    const auto got = read_settled_state(file, running, "j-1", left, settle);
    if (c.settled) {
      EXPECT_EQ(got["state"], "stopped");
      EXPECT_EQ(got["own"], before["own"]);
      EXPECT_EQ(read_json_file(file), got);
    } else {
      EXPECT_EQ(got, before);
      EXPECT_EQ(read_json_file(file), before);
    }
  }
}

// The list reads a job's state as its worker prints its last line and ends: the state file is a
// pipe here, so that the worker leaves the list, and the reader's last write lands, while the
// list's read is still open. What the list shows holds that last line.
TEST(JobStateRecord, AListShowsTheLastLineOfAWorkerThatEndsAsItLooks) {
  test_support::TempFolder tmp;
  const fs::path file = tmp.path / "meta.json";
  RunningJobs running;
  running.insert("j-1", platform::ChildProcess());
  const auto left = [](const JobState& s) { return s.state == "running"; };
  const auto settle = [](nlohmann::ordered_json& s) { s["state"] = "stopped"; };
  ASSERT_EQ(::mkfifo(file.c_str(), 0600), 0);
  auto listed = std::async(std::launch::async,
                           [&] { return read_listed_state(file, running, "j-1", left, settle); });
  const int early = ::open(file.c_str(), O_WRONLY | O_CLOEXEC);  // the list's read is open now
  ASSERT_GE(early, 0);
  const std::string first = R"({"state":"running"})";
  ASSERT_EQ(::write(early, first.data(), first.size()), static_cast<ssize_t>(first.size()));
  // The reader's write of the last line, then the worker out of the list.
  ASSERT_TRUE(write_json_atomic(file, {{"state", "running"}, {"last", {{"args", {"a"}}}}}));
  EXPECT_TRUE(running.take("j-1"));
  ::close(early);
  const auto got = listed.get();
  EXPECT_EQ(got["state"], "stopped");
  EXPECT_EQ(got.value("last", nlohmann::ordered_json()), nlohmann::ordered_json({{"args", {"a"}}}))
      << got.dump();
  EXPECT_EQ(read_json_file(file)["state"], "running");  // the list writes nothing

  // A listed job shows as it is; one that ended shows its own word.
  running.insert("j-2", platform::ChildProcess());
  write_text(file, R"({"state":"running"})");
  EXPECT_EQ(read_listed_state(file, running, "j-2", left, settle)["state"], "running");
  write_text(file, R"({"state":"done"})");
  EXPECT_EQ(read_listed_state(file, running, "j-1", left, settle)["state"], "done");
}

}  // namespace
}  // namespace tavrin::service::page::jobs

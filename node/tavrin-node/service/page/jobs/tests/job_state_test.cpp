// The record that every job's state file holds: files as nodes have written them read, a key of
// the record with a value of another type is refused with words that say where, and a state that
// does not read is never settled over.
#include "tavrin/service/page/jobs/job_state.hpp"

#include <gtest/gtest.h>

#include <fstream>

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

}  // namespace
}  // namespace tavrin::service::page::jobs

#pragma once
// A kind's reader against the stand-in worker's scripted outputs, run as real child processes:
// each case scripts the worker, starts the state as the starter wrote it, reads the worker's
// output through the kind's row and checks the settled state.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "tavrin/service/page/jobs/job_files.hpp"
#include "tavrin/service/page/jobs/job_reader.hpp"
#include "worker_fixture.hpp"

namespace tavrin::service::page::jobs::fixture {

// What the kinds' reader tests name, brought in with `using namespace jobs::fixture`.
namespace fs = std::filesystem;
using J = nlohmann::json;
using Readers = WorkerFixture;

struct ReaderCase {
  const char* name;
  // The kind's row for a job in `folder`.
  std::function<ReaderRow(const std::filesystem::path& folder)> row;
  const char* module;
  nlohmann::json steps;
  nlohmann::json start;     // the state the starter wrote
  nlohmann::json expected;  // members the settled state must hold; "<set>" for any value but null
  std::vector<std::string> absent = {};
  // The state file's name in the job's folder.
  std::string state_file = "meta.json";
  // Run before the worker starts, and once the state is settled.
  std::function<void(const std::filesystem::path& folder)> before = {};
  std::function<void(const std::filesystem::path& folder, const nlohmann::json& state)> after = {};
};

inline nlohmann::json line(nlohmann::json value) { return {{"line", std::move(value)}}; }
inline nlohmann::json raw(std::string text) { return {{"raw", std::move(text)}}; }

// Whether `state` holds every member of `expected`.
inline void expect_holds(const nlohmann::json& state, const nlohmann::json& expected,
                         const std::string& name) {
  for (const auto& [key, want] : expected.items()) {
    ASSERT_TRUE(state.contains(key)) << name << ": no " << key << " in " << state.dump();
    if (want == "<set>")
      EXPECT_FALSE(state[key].is_null()) << name << ": " << key;
    else
      EXPECT_EQ(state[key], want) << name << ": " << key << " in " << state.dump();
  }
}

inline void read_cases(WorkerFixture& f, const std::vector<ReaderCase>& cases) {
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A list of one step reads as that step in braces, and none as null.
    J steps = c.steps.is_array() ? c.steps : c.steps.is_null() ? J::array() : J::array({c.steps});
    f.scenario({{c.module, steps}});
    const fs::path folder = f.tmp / "job";
    fs::remove_all(folder);
    fs::create_directories(folder);
    const fs::path state_file = folder / c.state_file;
    if (c.before) c.before(folder);
    bool ended = false;
    JobReading reading;
    reading.row = c.row(folder);
    reading.process =
        f.start("" + std::string(c.module), {"run", "x", (folder / "set.jsonl").string()});
    reading.output = reading.process->take_output();
    reading.state = c.start;
    reading.state_file = state_file;
    reading.at_end = [&ended] { ended = true; };
    read_job_output(std::move(reading));
    EXPECT_TRUE(ended);
    const J state = read_json_file(state_file);
    expect_holds(state, c.expected, c.name);
    for (const auto& key : c.absent) EXPECT_FALSE(state.contains(key)) << c.name << ": " << key;
    if (c.after) c.after(folder, state);
  }
}

}  // namespace tavrin::service::page::jobs::fixture

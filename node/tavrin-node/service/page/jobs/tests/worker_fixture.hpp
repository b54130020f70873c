#pragma once
// The stand-in worker package reached as the node reaches the real one: its folder named by
// TAVRIN_TRAIN, Debian's python3 as the interpreter, a scenario file keyed by module.
#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>

#include <nlohmann/json.hpp>

#include "tavrin/service/page/jobs/job_files.hpp"
#include "tavrin/service/page/jobs/job_reader.hpp"
#include "tavrin/service/page/jobs/running_jobs.hpp"
#include "tavrin/service/page/jobs/worker_start.hpp"
#include "tavrin/test_support/temp_folder.hpp"

namespace tavrin::service::page::jobs::fixture {

// A list of running jobs, shared with the readers of its jobs as the node's own lists are: a
// job's reader still looks its job up in the list after taking the worker out of it (to see
// whether the job was started again), so it holds the list until then.
inline std::shared_ptr<RunningJobs> lasting_list() { return std::make_shared<RunningJobs>(); }

inline std::filesystem::path standin_folder() {
  return std::filesystem::path(TAVRIN_SOURCE_DIR) / "tests" / "standins" / "worker";
}

struct WorkerFixture : ::testing::Test {
  test_support::TempFolder tmp;
  std::filesystem::path data = tmp / "data";
  void SetUp() override {
    std::filesystem::create_directories(data);
    ::setenv("TAVRIN_TRAIN", standin_folder().c_str(), 1);
    ::setenv("TAVRIN_PYTHON", "/usr/bin/python3", 1);
    ::setenv("XDG_DATA_HOME", (tmp / "share").c_str(), 1);
    ::setenv("TAVRIN_WORKER_SCENARIO", (tmp / "scenario.json").c_str(), 1);
    scenario(nlohmann::json::object());
  }
  void TearDown() override {
    for (const char* name :
         {"TAVRIN_TRAIN", "TAVRIN_PYTHON", "XDG_DATA_HOME", "TAVRIN_WORKER_SCENARIO"})
      ::unsetenv(name);
  }
  void scenario(const nlohmann::json& by_module) {
    test_support::write_all(tmp / "scenario.json", by_module.dump());
  }
  platform::ChildProcess start(const std::string& module, std::vector<std::string> args = {},
                               WorkerInput input = WorkerInput::StopOnClose) {
    auto child = start_worker({data, module, std::move(args), data, input, data / "worker.log"});
    EXPECT_TRUE(child) << (child ? "" : child.error().message);
    return std::move(*child);
  }
};

}  // namespace tavrin::service::page::jobs::fixture

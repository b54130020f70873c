// The assistant's question to its worker against the stand-in worker package: what reaches the
// worker, the limit with every process below the worker, and a worker that cannot start.
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include <nlohmann/json.hpp>

#include "tavrin/service/page/helper/ask_call.hpp"
#include "tavrin/test_support/eventually.hpp"
#include "worker_fixture.hpp"

namespace tavrin::service::page::helper::ask_call_test {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;
using namespace std::chrono_literals;
using CallsTest = jobs::fixture::WorkerFixture;

TEST_F(CallsTest, TheKeyAndSettingsReachTheWorkerInItsEnvironment) {
  scenario(
      {{"helper",
        {{{"echo_env",
           {"ANTHROPIC_API_KEY", "TAVRIN_HELPER_MODE", "TAVRIN_API", "TAVRIN_HELPER_TOOLS"}}}}}});
  auto asked = helper_ask_call(data, {"k-1", "ask", "http://127.0.0.1:1", "/t.json", "{}"});
  ASSERT_TRUE(asked) << asked.error().message;
  EXPECT_EQ(*asked, Json({{"ANTHROPIC_API_KEY", "k-1"},
                          {"TAVRIN_HELPER_MODE", "ask"},
                          {"TAVRIN_API", "http://127.0.0.1:1"},
                          {"TAVRIN_HELPER_TOOLS", "/t.json"}}));
}

TEST_F(CallsTest, AQuestionPastItsLimitEndsWithEveryProcessBelowIt) {
  // The child leaves the worker's group and keeps the worker's output open: only a kill of the
  // whole tree lets the call end.
  CallLimits limits;
  // Room for a slow start of Python, which starts the child before it hangs.
  limits.helper = 10s;
  limits.poll = 10ms;
  const fs::path pid_file = tmp / "child.pid";
  scenario({{"helper",
             {{{"detached_child", 3600}, {"pid_file", pid_file.string()}}, {{"hang", true}}}}});
  auto asked = helper_ask_call(data, {"k", "ask", "", "/t.json", "{}"}, limits);
  ASSERT_FALSE(asked);
  EXPECT_EQ(asked.error().message,
            "the helper took more than 10 minutes and was stopped: ask again");
  const std::string pid = test_support::read_all(pid_file);
  ASSERT_FALSE(pid.empty()) << "the worker did not start its child within its limit";
  // Gone, or a zombie left for its new parent to reap.
  const bool ended = test_support::eventually(
      [&] {
        const std::string status = test_support::read_all("/proc/" + pid + "/stat");
        return status.empty() || status.find(") Z") != std::string::npos;
      },
      30s);
  EXPECT_TRUE(ended);
}

TEST_F(CallsTest, AWorkerThatCannotStart) {
  ::setenv("TAVRIN_PYTHON", (tmp / "no-python").c_str(), 1);
  auto asked = helper_ask_call(data, {});
  ASSERT_FALSE(asked);
  EXPECT_TRUE(asked.error().message.starts_with("the helper did not start: "))
      << asked.error().message;
}

}  // namespace tavrin::service::page::helper::ask_call_test

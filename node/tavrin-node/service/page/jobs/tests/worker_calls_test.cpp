// The one-shot worker calls against the stand-in worker package: the two reading rules over what
// real workers print, what reaches the worker, and a worker that cannot start.
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include <nlohmann/json.hpp>

#include "tavrin/service/page/jobs/worker_calls.hpp"
#include "tavrin/test_support/eventually.hpp"
#include "worker_fixture.hpp"

namespace tavrin::service::page::jobs {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;
using fixture::WorkerFixture;
using namespace std::chrono_literals;

using CallsTest = WorkerFixture;

// A line of 100 bytes, printed again and again as progress.
const std::string kHundred = std::string(99, 'p') + "\n";

TEST_F(CallsTest, ReadingRulesOverWhatWorkersPrint) {
  struct Case {
    const char* name;
    Json steps;
    bool whole;  // the whole-output rule reads {"n": 1}
    bool last;   // the last-line rule does
  };
  const Json answer = {{"line", {{"n", 1}}}};
  const Case cases[] = {
      {"progress then answer", {{{"line", {{"event", "loading"}}}}, answer}, false, true},
      {"trailing blanks", {{{"raw", "{\"n\":1}\r\n\n  \t\n"}}}, true, true},
      {"answer then exit code 1", {answer, {{"exit", 1}}}, true, true},
      {"10 MB of progress, then the answer",
       {{{"repeat", 100'000}, {"raw", kHundred}}, answer},
       false,
       true},
      {"more than 16 MiB", {{{"repeat", 170'000}, {"raw", kHundred}}, answer}, false, false},
      {"bytes that are not UTF-8 before the answer",
       {{{"raw", "\u00ff\u00fe\n"}}, answer},
       false,
       true},
      {"garbage", {{{"raw", "not json\n"}}}, false, false},
      {"two values on the last line", {{{"raw", "{\"n\":1} {\"n\":1}\n"}}}, false, false},
      {"nothing, and success", {{{"exit", 0}}}, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    scenario({{"gather", c.steps}});
    auto out = call_output(
        {.data_dir = data, .module = "gather", .args = {"check", (data / "r.toml").string()}});
    ASSERT_TRUE(out) << out.error().message;
    const auto whole = whole_output_answer(*out);
    const auto last = last_line_answer(*out);
    const Json one = {{"n", 1}};
    EXPECT_EQ(whole.has_value() && *whole == one, c.whole);
    EXPECT_EQ(last.has_value() && *last == one, c.last);
    EXPECT_LE(out->bytes.size(), kCallOutputMost);
  }
}

TEST_F(CallsTest, ArgumentsReachTheWorkerAsGiven) {
  scenario({{"gather", {{{"echo_args", true}}}}});
  EXPECT_EQ(worker_args_call(data, {"-m", "tavrin_train.gather", "catalog"}), Json({"catalog"}));
}

// Larger than a pipe holds: the worker ends before the node has written it all.
TEST_F(CallsTest, AWorkerThatAnswersWithoutReadingItsInputIsJudgedByItsAnswer) {
  const Json answer = {{"line", {{"n", 1}}}};
  scenario({{"gather", Json::array({answer})}});
  const std::string input(1 << 20, 'i');
  EXPECT_EQ(call_answer({.data_dir = data, .module = "gather", .args = {"m"}, .input = input},
                        last_line_answer),
            Json({{"n", 1}}));
}

TEST_F(CallsTest, AWorkerThatCannotStart) {
  ::setenv("TAVRIN_PYTHON", (tmp / "no-python").c_str(), 1);
  EXPECT_FALSE(call_output(
      {.data_dir = data, .module = "gather", .args = {"check", (data / "r.toml").string()}}));
  EXPECT_FALSE(
      call_answer({.data_dir = data, .module = "gather", .args = {"m"}, .input = std::string("a")},
                  last_line_answer));
}

}  // namespace
}  // namespace tavrin::service::page::jobs

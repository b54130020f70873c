// The training routes' worker calls against the stand-in worker package: the tokenizer's text
// and limit, and a worker that cannot start.
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include <nlohmann/json.hpp>

#include "tavrin/service/page/training/worker_calls.hpp"
#include "worker_fixture.hpp"

namespace tavrin::service::page::training::worker_calls_test {

using Json = nlohmann::ordered_json;
using namespace std::chrono_literals;
using CallsTest = jobs::fixture::WorkerFixture;

TEST_F(CallsTest, TokensFeedTheTextAndKeepTheLimit) {
  // The real rule of the stand-in: the text reaches the worker whole, through a pipe it fills.
  const std::string text(70'000, 'a');
  auto cut = tokens_call(data, "owner/model", text + " b, c");
  ASSERT_TRUE(cut);
  EXPECT_EQ((*cut)["model"], "owner/model");
  EXPECT_EQ((*cut)["count"], 4);
  EXPECT_EQ((*cut)["characters"], 70'005);
  // Its refusal is an answer too; the route reads it.
  auto unknown = tokens_call(data, "nobody/model", "a");
  ASSERT_TRUE(unknown);
  EXPECT_TRUE((*unknown)["error"].is_string());

  CallLimits limits;
  limits.tokens = 300ms;
  limits.poll = 10ms;
  scenario({{"tokens", {{{"line", {{"n", 1}}}}, {{"hang", true}}}}});
  EXPECT_FALSE(tokens_call(data, "m", "a", limits)) << "a worker past the limit is killed";
  // An answer well within its limit is taken (the limit leaves room for a slow start of Python).
  limits.tokens = 30s;
  scenario({{"tokens", {{{"sleep", 0.1}}, {{"line", {{"n", 1}}}}}}});
  EXPECT_EQ(tokens_call(data, "m", "a", limits), Json({{"n", 1}}));
}

TEST_F(CallsTest, AWorkerThatCannotStart) {
  ::setenv("TAVRIN_PYTHON", (tmp / "no-python").c_str(), 1);
  EXPECT_FALSE(recipe_check_call(data, data / "r.toml"));
  EXPECT_FALSE(tokens_call(data, "m", "a"));
}

}  // namespace tavrin::service::page::training::worker_calls_test

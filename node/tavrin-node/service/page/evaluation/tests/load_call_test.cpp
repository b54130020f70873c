// The load of a person's file into a test set, against the stand-in worker package.
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include <nlohmann/json.hpp>

#include "tavrin/service/page/evaluation/test_sets.hpp"
#include "worker_fixture.hpp"

namespace tavrin::service::page::evaluation::load_call_test {

using Json = nlohmann::ordered_json;
using namespace std::chrono_literals;
using CallsTest = jobs::fixture::WorkerFixture;

TEST_F(CallsTest, ALoadThatNeverEndsIsNoAnswer) {
  CallLimits limits;
  limits.load = 300ms;
  limits.poll = 10ms;
  const Json loaded{{"event", "loaded"}, {"items", 1}};
  scenario({{"evaluate", {{{"line", loaded}}, {{"hang", true}}}}});
  EXPECT_TRUE(test_set_load_call(data, "f", data / "set.jsonl", limits).is_null());
  // An answer well within its limit is taken (the limit leaves room for a slow start of Python).
  limits.load = 30s;
  scenario({{"evaluate", {{{"sleep", 0.1}}, {{"line", loaded}}}}});
  EXPECT_EQ(test_set_load_call(data, "f", data / "set.jsonl", limits), loaded);
}

}  // namespace tavrin::service::page::evaluation::load_call_test

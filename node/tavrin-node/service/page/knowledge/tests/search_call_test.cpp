// The knowledge search's worker call against the stand-in worker package: its limit, and the
// question as it reaches the worker.
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include <nlohmann/json.hpp>

#include "tavrin/service/page/knowledge/sets.hpp"
#include "worker_fixture.hpp"

namespace tavrin::service::page::knowledge::search_call_test {

using Json = nlohmann::ordered_json;
using namespace std::chrono_literals;
using CallsTest = jobs::fixture::WorkerFixture;

TEST_F(CallsTest, AKnowledgeSearchWithALimitKillsAWorkerPastIt) {
  scenario({{"knowledge", {{{"line", {{"event", "found"}}}}, {{"hang", true}}}}});
  auto hung = knowledge_search_call(data, data / "index", "q", 5, 300ms, 10ms);
  ASSERT_FALSE(hung);
  EXPECT_EQ(hung.error().kind, ErrorKind::TimedOut);
  scenario({{"knowledge", {{{"sleep", 0.1}}, {{"line", {{"event", "found"}}}}}}});
  auto quick = knowledge_search_call(data, data / "index", "q", 5, 30s, 10ms);
  ASSERT_TRUE(quick);
  EXPECT_EQ(jobs::whole_output_answer(*quick), Json({{"event", "found"}}));
}

TEST_F(CallsTest, ASearchsQuestionReachesTheWorkerAsGiven) {
  scenario({{"knowledge", {{{"echo_args", true}}}}});
  // A question that begins with "-" is passed after "--", never read as an option.
  for (const std::string question : {"what \"is\" it, said he", "--k 1 -h"}) {
    auto searched = knowledge_search_call(data, data / "index", question, 6);
    ASSERT_TRUE(searched);
    EXPECT_EQ(jobs::whole_output_answer(*searched),
              Json({"search", (data / "index").string(), "--k", "6", "--", question}));
  }
}

}  // namespace tavrin::service::page::knowledge::search_call_test

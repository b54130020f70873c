// The one-shot worker calls against the stand-in worker package: the two reading rules over what
// real workers print, the time limit, what reaches the worker, and the calls' own steps.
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
    scenario({{"recipe", c.steps}});
    auto out = recipe_check_call(data, data / "r.toml");
    ASSERT_TRUE(out) << out.error().message;
    const auto whole = whole_output_answer(*out);
    const auto last = last_line_answer(*out);
    const Json one = {{"n", 1}};
    EXPECT_EQ(whole.has_value() && *whole == one, c.whole);
    EXPECT_EQ(last.has_value() && *last == one, c.last);
    EXPECT_LE(out->bytes.size(), kCallOutputMost);
  }
}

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

TEST_F(CallsTest, AKnowledgeSearchWithALimitKillsAWorkerPastIt) {
  scenario({{"knowledge", {{{"line", {{"event", "found"}}}}, {{"hang", true}}}}});
  auto hung = knowledge_search_call(data, data / "index", "q", 5, 300ms, 10ms);
  ASSERT_FALSE(hung);
  EXPECT_EQ(hung.error().kind, ErrorKind::TimedOut);
  scenario({{"knowledge", {{{"sleep", 0.1}}, {{"line", {{"event", "found"}}}}}}});
  auto quick = knowledge_search_call(data, data / "index", "q", 5, 30s, 10ms);
  ASSERT_TRUE(quick);
  EXPECT_EQ(whole_output_answer(*quick), Json({{"event", "found"}}));
}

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

TEST_F(CallsTest, ArgumentsAndEnvironmentReachTheWorkerAsGiven) {
  scenario(
      {{"knowledge", {{{"echo_args", true}}}},
       {"vision", {{{"echo_args", true}}}},
       {"helper",
        {{{"echo_env",
           {"ANTHROPIC_API_KEY", "TAVRIN_HELPER_MODE", "TAVRIN_API", "TAVRIN_HELPER_TOOLS"}}}}}});
  // A question that begins with "-" is passed after "--", never read as an option.
  for (const std::string question : {"what \"is\" it, said he", "--k 1 -h"}) {
    auto searched = knowledge_search_call(data, data / "index", question, 6);
    ASSERT_TRUE(searched);
    EXPECT_EQ(whole_output_answer(*searched),
              Json({"search", (data / "index").string(), "--k", "6", "--", question}));
  }

  EXPECT_EQ(worker_args_call(data, {"-m", "tavrin_train.vision", "catalog"}), Json({"catalog"}));

  auto asked = helper_ask_call(data, {"k-1", "ask", "http://127.0.0.1:1", "/t.json", "{}"});
  ASSERT_TRUE(asked) << asked.error();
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
  EXPECT_EQ(asked.error(), "the helper took more than 10 minutes and was stopped: ask again");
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

TEST_F(CallsTest, RestoreEmptiesTheFolderAndMarksOnlyAWholeLayOut) {
  const fs::path laid = data / "laid";
  fs::create_directories(laid);
  test_support::write_all(laid / "old.txt", "half");
  scenario({{"data", {{{"mkdir_arg", 3}}, {{"line", {{"event", "restored"}}}}}}});
  auto done = restore_call(data, data / "set", data / "set" / "v1", laid);
  ASSERT_TRUE(done) << done.error();
  EXPECT_FALSE(fs::exists(laid / "old.txt"));
  EXPECT_TRUE(fs::exists(laid / ".whole"));

  fs::remove_all(laid);
  scenario({{"data", {{{"line", {{"event", "failed"}, {"text", ""}}}}}}});
  EXPECT_EQ(restore_call(data, data / "set", data / "set" / "v1", laid).error(), "");
  EXPECT_FALSE(fs::exists(laid / ".whole"));
  scenario({{"data", {{{"raw", "no json"}}}}});
  EXPECT_EQ(restore_call(data, data / "set", data / "set" / "v1", laid).error(),
            "the version was not laid out");
}

TEST_F(CallsTest, AWorkerThatCannotStart) {
  ::setenv("TAVRIN_PYTHON", (tmp / "no-python").c_str(), 1);
  EXPECT_FALSE(recipe_check_call(data, data / "r.toml"));
  EXPECT_FALSE(tokens_call(data, "m", "a"));
  EXPECT_EQ(sample_call(data, data / "set", 1, "text"), nullptr);
  auto asked = helper_ask_call(data, {});
  ASSERT_FALSE(asked);
  EXPECT_TRUE(asked.error().starts_with("the helper did not start: ")) << asked.error();
}

}  // namespace
}  // namespace tavrin::service::page::jobs

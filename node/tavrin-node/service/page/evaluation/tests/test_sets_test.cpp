// The test sets' rules and files: names and ids, the environment's split, the repairs of what an
// earlier life of the node left, the order of a set's runs, reviews and votes.
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>

#include "tavrin/common/files.hpp"
#include "tavrin/service/page/evaluation/experts.hpp"
#include "tavrin/service/page/evaluation/test_sets.hpp"
#include "tavrin/service/page/jobs/job_files.hpp"
#include "tavrin/service/page/jobs/running_jobs.hpp"
#include "tavrin/test_support/temp_folder.hpp"

namespace tavrin::service::page::evaluation {
namespace {
namespace fs = std::filesystem;
using J = nlohmann::ordered_json;

// The set, run, review, vote and expert helpers are called directly, on plain values or in a
// temporary folder, without routes or a worker. Where a helper repairs or writes files, both its
// returned JSON and what is left on disk are checked, mostly through this reader. It gives a
// file's raw bytes, so that line endings can be compared, and an empty string for a file that does
// not open; two missing files would therefore compare equal.
std::string read(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

TEST(TestSets, NamesAndTheirIds) {
  struct Case {
    std::string name, shown, id;
  };
  const std::string hundred(100, 'a');
  // The shown name is trimmed, loses control characters and is cut at 80; the id is cut at 40. In
  // the last row the id would be 39 letters, "-" and "b", 41 in all; the cut at 40 leaves a dash
  // at the end, which is dropped, so 39 remain. Apostrophes vanish without a dash, but other runs
  // of characters outside the id's alphabet become one. The literals are split because a following
  // "c" or "b" would be read as part of the hex escape.
  const Case cases[] = {
      {"  O'Brien's Test  ", "O'Brien's Test", "obriens-test"},
      {"\xC3\x9Cn\xC3\xAF"
       "code",
       "\xC3\x9Cn\xC3\xAF"
       "code",
       "n-code"},
      {"---", "---", ""},
      {"Tumlu \xE2\x80\x99oz\xCA\xBB"
       "bek",
       "Tumlu \xE2\x80\x99oz\xCA\xBB"
       "bek",
       "tumlu-ozbek"},
      {"a\tb\x7F"
       "c\xC2\x85"
       "d",
       "abcd", "abcd"},
      {"Math -- 2024 !", "Math -- 2024 !", "math-2024"},
      {hundred, std::string(80, 'a'), std::string(40, 'a')},
      {std::string(39, 'a') + " b", std::string(39, 'a') + " b", std::string(39, 'a')},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(display_name(c.name), c.shown);
    EXPECT_EQ(slugify_name(display_name(c.name)), c.id);
  }
  for (const char* id : {"a", "obriens-test", "r-1-000000001"}) EXPECT_TRUE(is_set_id(id)) << id;
  // 41 letters are one more than the longest id that slugify_name gives above.
  for (std::string id :
       {std::string(), std::string("Abc"), std::string("a b"), std::string(41, 'a')})
    EXPECT_FALSE(is_set_id(id)) << id;
  EXPECT_TRUE(is_kind("language") && is_kind("embedding") && !is_kind("Language"));
  // A judge is a valid check for a set but not one that can serve as a reward.
  EXPECT_TRUE(is_check("judge") && !is_reward_check("judge") && is_reward_check("pattern"));
  EXPECT_FALSE(is_check("fuzzy"));
}

TEST(TestSets, TheEnvironmentSplitIsFixedByTheLineCount) {
  struct Case {
    std::size_t lines, tests;
  };
  // The expected counts fit 8 percent rounded up, at most 200, and none below 20 lines: 26 lines
  // give 2.08, so 3; 2487 give 198.96, so 199; 2488 give 199.04, so 200.
  for (const Case& c : {Case{19, 0}, Case{20, 2}, Case{26, 3}, Case{2487, 199}, Case{2488, 200},
                        Case{2500, 200}, Case{3000, 200}}) {
    SCOPED_TRACE(c.lines);
    test_support::TempFolder tmp;
    std::string set;
    // The items end in CRLF so that the checks below can tell whether the carriage return is taken
    // off.
    for (std::size_t i = 0; i < c.lines; ++i) set += "{\"n\":" + std::to_string(i) + "}\r\n";
    // Blank lines and lines of spaces are no items.
    set += "\n   \r\n\t\n";
    ASSERT_TRUE(write_file_atomic(tmp.path / "set.jsonl", set));
    auto split = write_environment(tmp.path / "set.jsonl", tmp.path / "env", "choice");
    ASSERT_TRUE(split) << split.error().message;
    EXPECT_EQ(split->tests, c.tests);
    EXPECT_EQ(split->train, c.lines - c.tests);
    const std::string tests = read(tmp.path / "env" / "tests.jsonl");
    const std::string train = read(tmp.path / "env" / "train.jsonl");
    // One newline per item means that the last line is ended as well.
    EXPECT_EQ(std::count(tests.begin(), tests.end(), '\n'), static_cast<long>(c.tests));
    EXPECT_EQ(tests.find('\r'), std::string::npos);
    EXPECT_EQ(train.find('\r'), std::string::npos);
    EXPECT_EQ(train.find("\n\n"), std::string::npos);
    EXPECT_EQ(read(tmp.path / "env" / "environment.json"), R"({"check":"choice"})");
    // The same set cuts the same way every time.
    ASSERT_TRUE(write_environment(tmp.path / "set.jsonl", tmp.path / "again", "choice"));
    EXPECT_EQ(read(tmp.path / "again" / "tests.jsonl"), tests);
    EXPECT_EQ(read(tmp.path / "again" / "train.jsonl"), train);
  }
  test_support::TempFolder tmp;
  EXPECT_FALSE(write_environment(tmp.path / "missing.jsonl", tmp.path / "env", "exact"));
  // The byte 0xFF occurs nowhere in UTF-8, so this set must be refused as a whole.
  ASSERT_TRUE(write_file_atomic(tmp.path / "bad.jsonl", std::string("\xFF\n")));
  EXPECT_FALSE(write_environment(tmp.path / "bad.jsonl", tmp.path / "env", "exact"));
}

TEST(TestSets, AFetchOrARunCutOffByARestartReadsFailed) {
  test_support::TempFolder tmp;
  const fs::path set = tmp.path / "gsm8k";
  fs::create_directories(set / "runs");
  ASSERT_TRUE(jobs::write_json_atomic(set / "meta.json", J{{"state", "fetching"}}));
  ASSERT_TRUE(write_file_atomic(set / "set.jsonl", std::string("{}\n")));
  jobs::JobSet fetching;
  // An id in this set stands for a fetch still at work, and settle_fetch leaves such a record
  // alone. Erasing it below gives the state after a restart: the record says "fetching", but
  // nobody is fetching.
  fetching.insert("gsm8k");
  EXPECT_EQ(settle_fetch(set, "gsm8k", fetching)["state"], "fetching");
  fetching.erase("gsm8k");
  const J settled = settle_fetch(set, "gsm8k", fetching);
  EXPECT_EQ(settled["state"], "failed");
  EXPECT_EQ(settled["why"], "the agent stopped while this was being fetched: fetch it again");
  EXPECT_FALSE(fs::exists(set / "set.jsonl"));
  // The repair is written back, so a later look reads the same failure.
  EXPECT_EQ(jobs::read_json_file(set / "meta.json"), settled);

  // Runs: newest first, equal times by id from the highest, runs without a time last.
  const std::pair<const char*, J> runs[] = {
      {"r-a", J{{"state", "done"}, {"started", 5}}},
      {"r-b", J{{"state", "running"}, {"started", 9}, {"ended", 3}}},
      {"r-c", J{{"state", "running"}, {"started", 5}}},
      {"r-d", J{{"state", "done"}}},
      {"r-e", J{{"state", "done"}, {"started", "7"}}},
  };
  for (const auto& [id, meta] : runs) {
    fs::create_directories(set / "runs" / id);
    ASSERT_TRUE(jobs::write_json_atomic(set / "runs" / id / "meta.json", meta));
  }
  // Neither folder may appear in the list: one has no record, and the other's capital letter makes
  // its name no valid id.
  fs::create_directories(set / "runs" / "r-no-meta");
  fs::create_directories(set / "runs" / "R-upper");
  // No run is registered here, so each record that says "running" counts as cut off.
  jobs::RunningJobs running;
  const J listed = list_set_runs(set, "gsm8k", running);
  std::vector<std::string> order;
  for (const auto& r : listed) order.push_back(r["id"]);
  // r-b started at 9 and comes first. r-c and r-a share 5, so the higher id leads. The "7" of r-e
  // is text and counts as no time, which puts it level with r-d, again by id.
  EXPECT_EQ(order, (std::vector<std::string>{"r-b", "r-c", "r-a", "r-e", "r-d"}));
  EXPECT_EQ(listed[0]["meta"]["state"], "failed");
  EXPECT_EQ(listed[0]["meta"]["why"], "the agent stopped while this run was going");
  // An end already in the record is kept; r-c had none and is given one.
  EXPECT_EQ(listed[0]["meta"]["ended"], 3);
  EXPECT_TRUE(listed[1]["meta"]["ended"].is_number_integer());
  EXPECT_EQ(jobs::read_json_file(set / "runs" / "r-c" / "meta.json")["state"], "failed");
  EXPECT_EQ(list_set_runs(tmp.path / "nothing", "nothing", running), J::array());
}

// A fetch that ends while its record is being looked at: its reader writes the last word under the
// record's lock and then leaves the set of fetches. The look that read "fetching" before then waits
// for the lock and finds the fetch done, its set kept.
TEST(TestSets, AFetchThatEndsWhileItsRecordIsReadIsKept) {
  test_support::TempFolder tmp;
  const fs::path set = tmp.path / "arc";
  fs::create_directories(set);
  const fs::path meta = set / "meta.json";
  ASSERT_TRUE(jobs::write_json_atomic(meta, J{{"state", "fetching"}}));
  jobs::JobSet fetching;
  // Written by the thread and read here only after the join, which orders the two.
  J seen;
  {
    const auto lock = jobs::job_lock(meta);
    // Holding the record's lock plays the part of the reader that is about to write its last word.
    std::unique_lock hold(*lock);
    std::thread look([&] { seen = settle_fetch(set, "arc", fetching); });
    // The look has read "fetching" and found no fetch at work by now, or soon does; the reader's
    // last word comes while it waits.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    ASSERT_TRUE(write_file_atomic(set / "set.jsonl", std::string("{}\n")));
    ASSERT_TRUE(jobs::write_json_atomic(meta, J{{"state", "ready"}, {"items", 1}}));
    // The lock must be released before the join, or the look would wait for it forever and the
    // join with it.
    hold.unlock();
    look.join();
  }
  EXPECT_EQ(seen["state"], "ready") << seen.dump();
  EXPECT_EQ(jobs::read_json_file(meta)["state"], "ready");
  EXPECT_TRUE(fs::exists(set / "set.jsonl"));
}

TEST(TestSets, ReviewsKeepTrimmedCorrections) {
  const std::string long_text(2500, 'x');
  // Marks are counted as they come, even with n 1 given twice: one right and three wrong make a
  // score of 1/4.
  const J review = review_record(
      {{1, false, "  four  "}, {2, true, "ignored"}, {3, false, "   "}, {1, false, long_text}}, 7);
  EXPECT_EQ(review["at"], 7);
  EXPECT_EQ(review["right"], 1);
  EXPECT_EQ(review["wrong"], 3);
  EXPECT_DOUBLE_EQ(review["score"].get<double>(), 0.25);
  EXPECT_EQ(review["marks"][0], (J{{"n", 1}, {"right", false}, {"correct", "four"}}));
  // A correction is kept only for a wrong answer, and one of nothing but spaces becomes null, as
  // the next mark shows.
  EXPECT_TRUE(review["marks"][1]["correct"].is_null());
  EXPECT_TRUE(review["marks"][2]["correct"].is_null());
  EXPECT_EQ(review["marks"][3]["correct"].get<std::string>().size(), 2000u);
}

TEST(TestSets, BothOrdersOfAPairShareOneFile) {
  EXPECT_EQ(versus_file("s", "r-2", "r-1"), versus_file("s", "r-1", "r-2"));
  EXPECT_EQ(versus_file("s", "r-2", "r-1").filename(), "r-1--r-2.json");
  // The keys may come in any order, unknown ones are skipped, and the first "a" wins over the
  // later r-9.
  const auto pair = versus_pair("b=r-2&x=1&a=r-1&a=r-9");
  ASSERT_TRUE(pair);
  EXPECT_EQ(pair->a, "r-1");
  EXPECT_EQ(pair->b, "r-2");
  // Refused are a missing side, a run against itself, an id with a capital, and an escaped dash,
  // since the values are not percent-decoded.
  for (const char* query : {"a=r-1", "a=r-1&b=r-1", "a=R-1&b=r-2", "a=r%2D1&b=r-2", ""})
    EXPECT_FALSE(versus_pair(query)) << query;
  EXPECT_FALSE(versus_pair(std::nullopt));

  // A file that holds no object is started afresh. Votes are keyed by item, so the second vote on
  // 3 replaces the first although the pair is named the other way round.
  J file = with_vote(J("not an object"), {"r-1", "r-2", 3, "r-1"});
  file = with_vote(file, {"r-2", "r-1", 4, "tie"});
  file = with_vote(file, {"r-2", "r-1", 3, "r-2"});
  EXPECT_EQ(file, (J{{"votes", {{"3", "r-2"}, {"4", "tie"}}}}));
  // "a" and "b" count by the pair asked for: item 3 went to r-2, which is b here.
  EXPECT_EQ(count_votes(file, {"r-1", "r-2"}),
            (J{{"votes", {{"3", "r-2"}, {"4", "tie"}}}, {"a", 0}, {"b", 1}, {"tie", 1}}));
  EXPECT_EQ(count_votes(nullptr, {"r-1", "r-2"}),
            (J{{"votes", J::object()}, {"a", 0}, {"b", 0}, {"tie", 0}}));
}

TEST(ExpertMeasures, TheLastJsonLineAndTheOrderOfTheList) {
  // The search goes back from the end past lines that are not JSON, and a carriage return does not
  // spoil a line.
  EXPECT_EQ(last_json_line("{\"event\":\"done\"}\r\nnot json\n"), (J{{"event", "done"}}));
  EXPECT_EQ(last_json_line("{\"event\":\"done\"}\n{\"event\":\"note\"}"), (J{{"event", "note"}}));
  EXPECT_FALSE(last_json_line("plain words\n\n"));

  std::vector<J> list;
  // The last value is 2^64 - 1, beyond a signed 64-bit integer. It must not sort as the newest
  // time, so 9 still leads.
  for (const J& when : {J(5), J(nullptr), J(9), J(1.5), J(5), J(18446744073709551615ull)})
    list.push_back(measure_summary("m", J{{"when", when}, {"extra", 1}}));
  // Marks the later of the two entries with 5, to show that equal times keep the order they had in
  // the list.
  list[4]["id"] = "second five";
  sort_experts(list);
  EXPECT_EQ(list[0]["when"], 9);
  EXPECT_EQ(list[1]["id"], "m");
  EXPECT_EQ(list[2]["id"], "second five");
  EXPECT_FALSE(list[0].contains("extra"));
  // The summary carries a fixed choice of keys: "extra" is dropped, and a model the measure lacks
  // is given as null.
  EXPECT_TRUE(list[0]["model"].is_null());
}

}  // namespace
}  // namespace tavrin::service::page::evaluation

// The review of a data set's records on a running `serve`: the records of its JSON Lines and JSON
// files listed with their marks, graded and corrected, and the grades applied to the files, each
// changed file keeping a ".before-review" copy of itself as it first was.
#include <fmt/format.h>

#include <future>

#include "serve_fixture.hpp"

namespace tavrin::assistant_system {
namespace {

// Runs the review routes against record files written by the tests, then reads those files and
// review.json back from disk. `make_set` registers a data set by writing its meta.json and returns
// its review route, `mark` puts one mark there, and posting to "/apply" carries the marks out. The
// tests share one serve, so each uses a set id and a records folder of its own.
class ReviewOnServe : public OnServe {
 protected:
  // A data set whose record files lie in `records` (its meta.json as the data set routes write
  // it).
  static std::string make_set(const std::string& id, const fs::path& records) {
    fs::create_directories(records);
    write_file(
        data() / "datasets" / id / "meta.json",
        Json{{"id", id}, {"name", id}, {"folder", records.string()}, {"kind", "language"}}.dump());
    return "/data/v1/sets/" + id + "/review";
  }
  static Answer mark(const std::string& at, const Json& body) { return put(at, body.dump()); }
  static fs::path review_file(const std::string& id) {
    return data() / "datasets" / id / "review.json";
  }
};

// The lines of a.jsonl: CRLF endings, a blank line, a line that is not JSON, chat and flat forms.
const std::string kLines =
    "{\"question\": \"q0\", \"answer\": \"a0\"}\r\n"
    "\r\n"
    "{\"prompt\": \"q2\", \"response\": \"a2\", \"z\": 1, \"b\": 2}\r\n"
    "not json at all\r\n"
    "{\"messages\": [{\"role\": \"system\", \"content\": \"s\"}, {\"role\": \"user\", \"content\": "
    "\"q4\"}, {\"role\": \"assistant\", \"content\": \"old\"}, {\"role\": \"user\", \"content\": "
    "\"more\"}, {\"role\": \"assistant\", \"content\": \"a4\"}]}\r\n"
    "{\"question\": \"q5\", \"answer\": \"\"}";

TEST_F(ReviewOnServe, ListedMarkedAndApplied) {
  const fs::path records = tmp() / "records-1";
  const std::string at = make_set("set-1", records);
  write_file(records / "a.jsonl", kLines);
  // The index in a key is the place in the array. The bare text at 0 gets no row but still holds
  // its place, so the first row is b.json#1.
  write_file(records / "b.json", R"(["just text", {"q": "bq1", "a": "ba1", "y": {"d": 1, "c": 2}},
                                   {"instruction": "bq2", "output": "ba2"}])");
  write_file(records / "DATA.JSONL", "{\"question\": \"x\", \"answer\": \"y\"}\n");
  write_file(records / "notes.txt", "not a record file");
  write_file(records / ".hidden" / "h.jsonl", "{\"question\": \"h\", \"answer\": \"h\"}\n");
  fs::path deep = records;
  // Seven folders deep, one more than the listing goes down: the file in d6 is listed, the one in
  // d7 is not.
  for (int level = 1; level <= 7; ++level) {
    deep /= fmt::format("d{}", level);
    write_file(deep / "deep.jsonl", "{\"question\": \"d\", \"answer\": \"d\"}\n");
  }

  Answer listed = get(at);
  ASSERT_EQ(listed.status, 200u) << listed.body;
  Json list = listed.json();
  std::vector<std::string> keys;
  for (const auto& row : list["rows"]) keys.push_back(row["key"]);
  EXPECT_EQ(keys, (std::vector<std::string>{
                      "a.jsonl#0", "a.jsonl#2", "a.jsonl#4", "a.jsonl#5", "b.json#1", "b.json#2",
                      "d1/d2/d3/d4/d5/d6/deep.jsonl#0", "d1/d2/d3/d4/d5/deep.jsonl#0",
                      "d1/d2/d3/d4/deep.jsonl#0", "d1/d2/d3/deep.jsonl#0", "d1/d2/deep.jsonl#0",
                      "d1/deep.jsonl#0"}));
  // In a chat, the question is the first user message and the answer the last assistant message;
  // "old" and "more" between them are not shown.
  EXPECT_EQ(list["rows"][2], Json({{"key", "a.jsonl#4"}, {"question", "q4"}, {"answer", "a4"}}));
  EXPECT_EQ(list["other"], Json::array({"DATA.JSONL"}));
  EXPECT_EQ(list["marks"], Json::object());

  // Marks: refusals first, then a bad one, corrected answers and one taken back.
  struct Refusal {
    Json body;
    std::string error;
  };
  // The long key is 997 + 5 = 1002 characters; one of 995 + 5 = 1000 is taken below. A key without
  // "#" and an index names no record.
  const Refusal refusals[] = {
      {{{"key", "a.jsonl"}, {"grade", "bad"}}, "no such record"},
      {{{"key", std::string(997, 'k') + "#1234"}, {"grade", "bad"}}, "no such record"},
      {{{"key", "a.jsonl#0"}, {"grade", "Good"}}, "a record is good or bad"},
      {{{"key", "a.jsonl#0"}, {"grade", "good"}, {"answer", std::string(100'001, 'x')}},
       "an answer is 100 000 letters at most"},
      {{{"grade", "good"}}, "give the record and its mark"},
      {{{"key", "a.jsonl#0"}, {"grade", 1}}, "give the record and its mark"},
      {Json::array({"a.jsonl#0"}), "give the record and its mark"},
  };
  for (const auto& r : refusals) {
    SCOPED_TRACE(r.body.dump().substr(0, 60));
    EXPECT_EQ(mark(at, r.body).error(), r.error);
  }
  // A refused mark must not even create the marks file.
  EXPECT_FALSE(fs::exists(review_file("set-1")));
  // A mark is taken though no such record exists; keys are not checked against the files here. The
  // answer gives how many marks the set now has.
  EXPECT_EQ(mark(at, {{"key", std::string(995, 'k') + "#1000"}, {"grade", "bad"}}).json(),
            Json({{"marked", 1}}));
  // A mark without a grade takes the earlier one back.
  EXPECT_EQ(mark(at, {{"key", std::string(995, 'k') + "#1000"}}).json(), Json({{"marked", 0}}));
  // An answer sent with a bad grade is not kept, so its 200 000 letters are no reason to refuse.
  // The marks file is checked below to hold the grade alone.
  EXPECT_EQ(
      mark(at, {{"key", "a.jsonl#0"}, {"grade", "bad"}, {"answer", std::string(200'000, 'x')}})
          .json(),
      Json({{"marked", 1}}));
  ASSERT_EQ(mark(at, {{"key", "a.jsonl#2"}, {"grade", "good"}, {"answer", "fixed a2"}}).status,
            200u);
  // The same mark as an array: key, grade, answer.
  ASSERT_EQ(mark(at, Json::array({"a.jsonl#4", "good", "fixed a4"})).status, 200u);
  // The answer given equals the record's own, as with b.json#1 below. Neither counts as fixed when
  // applied, and this line keeps its original spacing.
  ASSERT_EQ(mark(at, {{"key", "a.jsonl#5"}, {"grade", "good"}, {"answer", ""}}).status, 200u);
  ASSERT_EQ(mark(at, {{"key", "b.json#1"}, {"grade", "good"}, {"answer", "ba1"}}).status, 200u);
  ASSERT_EQ(mark(at, {{"key", "b.json#2"}, {"grade", "good"}, {"answer", "fixed b2"}}).status,
            200u);
  ASSERT_EQ(mark(at, {{"key", "gone.jsonl#0"}, {"grade", "bad"}}).status, 200u);
  EXPECT_EQ(mark(at, {{"key", "a.jsonl#9"}, {"grade", "good"}}).json(), Json({{"marked", 8}}));
  EXPECT_EQ(mark(at, {{"key", "a.jsonl#9"}, {"grade", nullptr}}).json(), Json({{"marked", 7}}));
  EXPECT_EQ(Json::parse(read_all(review_file("set-1")))["a.jsonl#0"], Json({{"grade", "bad"}}));

  // Rows without a mark come first, each group in file and index order.
  list = get(at).json();
  keys.clear();
  for (const auto& row : list["rows"]) keys.push_back(row["key"]);
  EXPECT_EQ(
      std::vector<std::string>(keys.begin(), keys.begin() + 2),
      (std::vector<std::string>{"d1/d2/d3/d4/d5/d6/deep.jsonl#0", "d1/d2/d3/d4/d5/deep.jsonl#0"}));
  EXPECT_EQ(std::vector<std::string>(keys.end() - 6, keys.end()),
            (std::vector<std::string>{"a.jsonl#0", "a.jsonl#2", "a.jsonl#4", "a.jsonl#5",
                                      "b.json#1", "b.json#2"}));
  // Seven marks but six marked rows: the mark on gone.jsonl#0 has no record to show.
  EXPECT_EQ(list["marks"].size(), 7u);

  // Applied.
  Answer applied = post(at + "/apply");
  ASSERT_EQ(applied.status, 200u) << applied.body;
  // Fixed are a.jsonl#2, a.jsonl#4 and b.json#2; dropped is a.jsonl#0. The five good marks include
  // the two whose answers changed nothing.
  EXPECT_EQ(applied.json(), Json({{"fixed", 3}, {"dropped", 1}, {"files", 2}, {"good", 5}}));
  EXPECT_EQ(read_all(records / "a.jsonl.before-review"), kLines);
  // The first record is gone and the blank line now leads. Corrected records are written anew,
  // compact and with sorted keys; other lines keep their text. Line ends become plain line feeds,
  // and the last line gains one.
  EXPECT_EQ(read_all(records / "a.jsonl"),
            "\n"
            "{\"b\":2,\"prompt\":\"q2\",\"response\":\"fixed a2\",\"z\":1}\n"
            "not json at all\n"
            "{\"messages\":[{\"content\":\"s\",\"role\":\"system\"},{\"content\":\"q4\",\"role\":"
            "\"user\"},{\"content\":\"old\",\"role\":\"assistant\"},{\"content\":\"more\",\"role\":"
            "\"user\"},{\"content\":\"fixed a4\",\"role\":\"assistant\"}]}\n"
            "{\"question\": \"q5\", \"answer\": \"\"}\n");
  // A .json file is written anew as a whole, so even the uncorrected b.json#1 gets sorted keys and
  // the indent.
  EXPECT_EQ(read_all(records / "b.json"),
            "[\n  \"just text\",\n  {\n    \"a\": \"ba1\",\n    \"q\": \"bq1\",\n    \"y\": {\n"
            "      \"c\": 2,\n      \"d\": 1\n    }\n  },\n  {\n    \"instruction\": \"bq2\",\n"
            "    \"output\": \"fixed b2\"\n  }\n]");
  EXPECT_TRUE(fs::exists(records / "b.json.before-review"));
  EXPECT_FALSE(fs::exists(records / "DATA.JSONL.before-review"));
  EXPECT_EQ(Json::parse(read_all(review_file("set-1"))), Json({{"a.jsonl#1", {{"grade", "good"}}},
                                                               {"a.jsonl#3", {{"grade", "good"}}},
                                                               {"a.jsonl#4", {{"grade", "good"}}},
                                                               {"b.json#1", {{"grade", "good"}}},
                                                               {"b.json#2", {{"grade", "good"}}}}));
  bool shown = false;
  for (const auto& row : get(at).json()["rows"])
    if (row["key"] == "a.jsonl#1") shown = row["answer"] == "fixed a2";
  EXPECT_TRUE(shown) << "the corrected answer is the file's own";

  // A second apply: only good marks without answers touch nothing; a new bad mark rewrites a.jsonl
  // and its copy still holds the file as it first was.
  Answer again = post(at + "/apply");
  EXPECT_EQ(again.json(), Json({{"fixed", 0}, {"dropped", 0}, {"files", 0}, {"good", 5}}));
  // Index 0 is now the blank line, which can be marked and dropped although it has no row.
  ASSERT_EQ(mark(at, {{"key", "a.jsonl#0"}, {"grade", "bad"}}).status, 200u);
  EXPECT_EQ(post(at + "/apply").json(),
            Json({{"fixed", 0}, {"dropped", 1}, {"files", 1}, {"good", 5}}));
  // A copy made anew at this apply would hold the already corrected file and lose the first text.
  EXPECT_EQ(read_all(records / "a.jsonl.before-review"), kLines);
  EXPECT_TRUE(read_all(records / "a.jsonl").starts_with("{\"b\":2,"));
}

TEST_F(ReviewOnServe, AnApplyThatFailsPartWayKeepsMarksInStep) {
  const fs::path records = tmp() / "records-2";
  const std::string at = make_set("set-2", records);
  write_file(
      records / "a.jsonl",
      "{\"q\": \"1\", \"a\": \"1\"}\n{\"q\": \"2\", \"a\": \"2\"}\n{\"q\": \"3\", \"a\": \"3\"}\n");
  write_file(records / "z.json", R"([{"q": "z0", "a": "z0"}, {"q": "z1", "a": "z1"}])");
  ASSERT_EQ(mark(at, {{"key", "a.jsonl#0"}, {"grade", "bad"}}).status, 200u);
  ASSERT_EQ(mark(at, {{"key", "a.jsonl#2"}, {"grade", "good"}}).status, 200u);
  // Both files have a record to drop, so the failing apply has work done in a.jsonl and work left
  // in z.json.
  ASSERT_EQ(mark(at, {{"key", "z.json#0"}, {"grade", "bad"}}).status, 200u);
  // z.json breaks after a.jsonl was handled.
  write_file(records / "z.json", R"([{"q": "z0", "a": "z0"}, )");
  Answer failed = post(at + "/apply");
  EXPECT_EQ(failed.status, 500u);
  EXPECT_TRUE(failed.error().starts_with("z.json: ")) << failed.body;
  // a.jsonl is rewritten, and its kept record's mark follows it to its new place.
  EXPECT_EQ(read_all(records / "a.jsonl"),
            "{\"q\": \"2\", \"a\": \"2\"}\n{\"q\": \"3\", \"a\": \"3\"}\n");
  // The marks must match a.jsonl as rewritten. Had the bad mark on index 0 stayed, the next apply
  // would drop the record "2", which has moved there.
  EXPECT_EQ(Json::parse(read_all(review_file("set-2"))),
            Json({{"a.jsonl#1", {{"grade", "good"}}}, {"z.json#0", {{"grade", "bad"}}}}));
  // Once z.json is mended, the next apply goes on where this one stopped.
  write_file(records / "z.json", R"([{"q": "z0", "a": "z0"}, {"q": "z1", "a": "z1"}])");
  Answer mended = post(at + "/apply");
  ASSERT_EQ(mended.status, 200u) << mended.body;
  // Only z.json#0 is left to drop; the good mark is the one that moved to a.jsonl#1.
  EXPECT_EQ(mended.json(), Json({{"fixed", 0}, {"dropped", 1}, {"files", 1}, {"good", 1}}));
  EXPECT_EQ(read_all(records / "a.jsonl"),
            "{\"q\": \"2\", \"a\": \"2\"}\n{\"q\": \"3\", \"a\": \"3\"}\n");
}

TEST_F(ReviewOnServe, MarksAtOnceAreAllKeptAndOnlyTheSetsOwnPageIsAnswered) {
  const fs::path records = tmp() / "records-3";
  const std::string at = make_set("set-3", records);
  write_file(records / "a.jsonl", "{\"q\": \"1\", \"a\": \"1\"}\n");
  std::vector<std::future<Answer>> marking;
  for (int i = 0; i < 20; ++i)
    marking.push_back(std::async(std::launch::async, [&at, i] {
      // Twenty requests change one marks file at once. If two read the same state and each wrote
      // its own, one mark would be lost and the count below would fall short of 20. `i` is
      // captured by value because the loop moves on while the threads run.
      return mark(at, {{"key", fmt::format("a.jsonl#{}", i)}, {"grade", "good"}});
    }));
  for (auto& m : marking) EXPECT_EQ(m.get().status, 200u);
  EXPECT_EQ(get(at).json()["marks"].size(), 20u);

  EXPECT_EQ(get("/data/v1/sets/nobody/review").error(), "no such data set");
  // An id with an underscore gets the same answer as an unknown one.
  EXPECT_EQ(get("/data/v1/sets/bad_id/review").error(), "no such data set");
  EXPECT_EQ(post("/data/v1/sets/nobody/review/apply").error(), "no such data set");
  // The body is a valid mark, so the refusal comes from where the request claims to be sent, not
  // from its content.
  Answer other = from_elsewhere(http::verb::put, at, R"({"key": "a.jsonl#0", "grade": "bad"})");
  EXPECT_EQ(other.status, 403u);
  EXPECT_EQ(other.body, "");
  EXPECT_EQ(get(at).json()["marks"].size(), 20u);
}

}  // namespace
}  // namespace tavrin::assistant_system

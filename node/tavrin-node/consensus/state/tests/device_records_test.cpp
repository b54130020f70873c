/*
 * Pins down how device records are read from JSON, written back, kept on disk and ordered for
 * lists. The parsing tests compare exact output and exact error texts, so a change in wording, key
 * order or number format fails them. The file tests go through a temporary folder with `put` and
 * `get`, bypassing the load and save functions to plant damaged text and see what is really on
 * disk. The list tests give jobs with equal, missing or oddly typed keys, because the order of
 * those is part of the expected result.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "tavrin/common/json_testing.hpp"
#include "tavrin/consensus/state/device_records.hpp"
#include "tavrin/test_support/temp_folder.hpp"

using namespace tavrin;
using namespace tavrin::consensus::state::device;
namespace fs = std::filesystem;

namespace {
using json::bare;

// The temporary stream closes at the end of the statement, so the text is flushed before the next
// line reads the file. Earlier content is replaced.
void put(const fs::path& p, std::string_view text) { std::ofstream(p) << text; }
// A file that cannot be opened reads as an empty string, so comparing with non-empty text also
// proves that the file exists.
std::string get(const fs::path& p) {
  std::ifstream in(p);
  return std::string(std::istreambuf_iterator<char>(in), {});
}
}  // namespace

TEST(UsageBook, ReadsAndWrites) {
  const std::string empty = R"({"days":{},"last_at":0,"last_seen":[]})";
  EXPECT_EQ(book_json(Book{}), empty);
  EXPECT_EQ(*parse_book(empty), Book{});
  // Three lenient rules in one text: a repeated map key keeps its last value (requests 9, not 1),
  // the unknown field `other` is skipped, and `last_seen` behaves as a set, so b, a, b is written
  // back as a, b.
  auto b = parse_book(
      R"({"days":{"2025-03-01":{"k\tm":{"requests":1,"errors":0,"tokens_in":2,"tokens_out":3},"k\tm":{"requests":9,"errors":0,"tokens_in":2,"tokens_out":3}}},)"
      R"("other":{"x":[1]},"last_at":5,"last_seen":["b","a","b"]})");
  ASSERT_TRUE(b) << b.error().message;
  EXPECT_EQ(b->days["2025-03-01"]["k\tm"].requests, 9u);
  EXPECT_EQ(
      book_json(*b),
      R"({"days":{"2025-03-01":{"k\tm":{"requests":9,"errors":0,"tokens_in":2,"tokens_out":3}}},"last_at":5,"last_seen":["a","b"]})");
  // The book's fields have no defaults: leaving one out refuses the whole text instead of reading
  // it as empty.
  EXPECT_EQ(bare(parse_book(R"({"days":{},"last_at":0})").error().message),
            "missing field `last_seen`");
  EXPECT_EQ(bare(parse_book(R"({"last_at":0,"last_seen":[]})").error().message),
            "missing field `days`");
  EXPECT_EQ(json::refusal<Tally>(R"({"requests":1,"errors":-1,"tokens_in":0,"tokens_out":0})"),
            "invalid value: integer `-1`, expected u64");
  EXPECT_EQ(json::refusal<Tally>(R"({"requests":1,"errors":0,"tokens_in":1.5,"tokens_out":0})"),
            "invalid type: floating point `1.5`, expected u64");
  // A struct may also be written as an array of its fields in order, but Tally needs all four.
  // `refusal` gives "(read)" when the text is accepted.
  EXPECT_EQ(json::refusal<Tally>("[1,2,3]"),
            "invalid length 3, expected struct Tally with 4 elements");
  EXPECT_EQ(json::refusal<Tally>("[1,2,3,4]"), "(read)");
}

TEST(WatchRules, ReadsAndWrites) {
  // The second rule uses the array form, yet both are written back as objects. The unknown `note`
  // is lost on the way, and `value` is a floating-point number, so 3 comes back as 3.0 while
  // `minutes` stays 5.
  auto rules = parse_rules(
      R"([{"id":"a","measure":"speed","when":"above","value":3,"minutes":5,"on":true,"note":"x"},)"
      R"(["b","disk","below",0.25,1,false]])");
  ASSERT_TRUE(rules) << rules.error().message;
  EXPECT_EQ(rules_json(*rules),
            R"([{"id":"a","measure":"speed","when":"above","value":3.0,"minutes":5,"on":true},)"
            R"({"id":"b","measure":"disk","when":"below","value":0.25,"minutes":1,"on":false}])");
  EXPECT_TRUE(parse_rules("[]")->empty());
  EXPECT_EQ(bare(parse_rules(R"([{"id":"a","measure":"m","when":"w","value":1,"minutes":5}])")
                     .error()
                     .message),
            "missing field `on`");
  // The conversion goes one way: `value` takes the integer 1, but `minutes` refuses 5.0 even
  // though it is a whole number.
  EXPECT_EQ(
      bare(parse_rules(R"([{"id":"a","measure":"m","when":"w","value":1,"minutes":5.0,"on":true}])")
               .error()
               .message),
      "invalid type: floating point `5.0`, expected u32");
  EXPECT_EQ(bare(parse_rules(R"([["a","m","w",1,5]])").error().message),
            "invalid length 5, expected struct Rule with 6 elements");
  EXPECT_EQ(bare(parse_rules("{}").error().message), "invalid type: map, expected a sequence");
  // Alerts are kept as free-form JSON: mixed element types pass, and "b" stays ahead of "a"
  // instead of being sorted.
  auto alerts = parse_alerts(R"([1, "s", {"b":1,"a":[2.5]}])");
  ASSERT_TRUE(alerts);
  EXPECT_EQ(alerts_json(*alerts), R"([1,"s",{"b":1,"a":[2.5]}])");
}

TEST(Projects, ReadsAndWrites) {
  // Unlike a book, a project has a default for every field, so an empty object and an empty array
  // both read as a default Project.
  auto p = parse_project("{}");
  ASSERT_TRUE(p);
  EXPECT_EQ(*p, Project{});
  EXPECT_EQ(*parse_project("[]"), Project{});
  EXPECT_EQ(project_json(*p),
            "{\n  \"id\": \"\",\n  \"name\": \"\",\n  \"kind\": \"\",\n  \"base\": \"\",\n  "
            "\"aim\": \"\",\n"
            "  \"data\": \"\",\n  \"knowledge\": \"\",\n  \"step\": \"\",\n  \"archived\": false,\n"
            "  \"createdMs\": 0,\n  \"changedMs\": 0,\n  \"gate\": []\n}");
  // The key is `createdMs`; `created_ms` counts as an unknown field and is skipped, which leaves
  // the time at 0. A gate entry without `hundredths` gets 0 as well.
  auto q = parse_project(R"({"id":"p1","name":"n","created_ms":5,"gate":[{"set":"s"}]})");
  ASSERT_TRUE(q);
  EXPECT_EQ(q->createdMs, 0);
  EXPECT_EQ(q->gate.at(0).hundredths, 0u);
  EXPECT_EQ(bare(parse_project(R"({"gate":[{"hundredths":12.5}]})").error().message),
            "invalid type: floating point `12.5`, expected u32");
  // Defaults cover absent fields only: an explicit null is refused.
  EXPECT_EQ(bare(parse_project(R"({"archived":null})").error().message),
            "invalid type: null, expected a boolean");
  // A repeated struct field is an error, whereas a repeated key in the book's maps takes the last
  // value.
  EXPECT_EQ(bare(parse_project(R"({"name":"a","name":"b"})").error().message),
            "duplicate field `name`");
  auto back = parse_project(project_json(*q));
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, *q);
}

TEST(SmallRequests, ResumeAskedName) {
  EXPECT_EQ(json::refusal<Resume>("{}"), "(read)");
  EXPECT_EQ(json::refusal<Resume>(R"({"failed":true,"failed":false})"), "duplicate field `failed`");
  EXPECT_EQ(json::refusal<Resume>(R"({"failed":1})"),
            "invalid type: integer `1`, expected a boolean");
  // Asked may stop early in array form, and the remaining optional fields stay empty. A fourth
  // element is refused as trailing characters, not as a wrong length.
  auto asked = json::from_json<Asked>(R"(["m"])");
  ASSERT_TRUE(asked);
  EXPECT_EQ(*asked, (Asked{"m", std::nullopt, std::nullopt}));
  EXPECT_EQ(json::from_json<Asked>(R"({"text":null})")->text, std::nullopt);
  EXPECT_EQ(json::refusal<Asked>(R"(["m","r","t","x"])"), "trailing characters");
  // Variant names are case-sensitive. A variant may also be written as an object with its name as
  // the key, as `refuse` is below.
  EXPECT_EQ(json::refusal<Name>(R"("Main")"),
            "unknown variant `Main`, expected `main` or `refuse`");
  EXPECT_EQ(json::from_json<Name>(R"({"refuse":{"why":"x"}})")->kind, Name::refuse);
}

TEST(DeviceFiles, UnreadableFilesGoAsideBeforeTheNextWrite) {
  test_support::TempFolder dir;
  auto book = dir.path / "usage-days.json";
  EXPECT_EQ(load_book(book), Book{});                      // missing: empty, nothing moved
  put(book, R"({"days":{"2025-01-01":{}},"last_at":1})");  // damaged: no last_seen
  Loaded report;
  // The caller still gets a usable empty book, while the damaged text moves to the same name with
  // ".bad" added and the reason goes into the report. Without the move, the next save would
  // destroy the old records.
  EXPECT_EQ(load_book(book, &report), Book{});
  ASSERT_TRUE(report.set_aside);
  EXPECT_NE(report.set_aside->find("missing field `last_seen`"), std::string::npos);
  EXPECT_EQ(get(dir.path / "usage-days.json.bad"), R"({"days":{"2025-01-01":{}},"last_at":1})");

  // A damaged file found at write time is moved aside too, not overwritten.
  auto rules = dir.path / "rules.json";
  put(rules, "[{");
  ASSERT_TRUE(save_rules(rules, {WatchRule{"a", "disk", "above", 2, 5, true}}));
  EXPECT_EQ(get(dir.path / "rules.json.bad"), "[{");
  EXPECT_EQ(load_rules(rules).size(), 1u);
  // The file now holds valid rules, so this save replaces it without setting it aside, and the
  // "[{" kept earlier in the .bad file survives.
  ASSERT_TRUE(save_rules(rules, {}));
  EXPECT_EQ(get(rules), "[]");
  EXPECT_EQ(get(dir.path / "rules.json.bad"), "[{");
}

TEST(JobLists, BatchJobsNewestCreatedFirst) {
  using J = nlohmann::json;
  auto job = [](int id, J meta) { return J{{"id", id}, {"meta", std::move(meta)}}; };
  auto created = [&](int id, J value) { return job(id, J{{"created", std::move(value)}}); };
  // Keys 9, 7, 5, 0, -1; then every job without a key, in the order given.
  std::vector<J> jobs = {created(1, 5),
                         created(2, J::parse("9")),
                         job(3, J::object()),
                         created(4, 7),
                         created(5, "12"),
                         created(6, J::parse("5.0")),
                         created(7, J::parse("5e3")),
                         created(8, nullptr),
                         created(9, J::parse("9223372036854775808")),
                         created(10, -1),
                         J{{"id", 11}},
                         job(12, 3),
                         created(13, 0),
                         J{{"id", 14}, {"meta", nullptr}},
                         created(15, 7)};
  // Only integers that fit a signed 64-bit value count as keys. Parsed "9" is stored unsigned and
  // the literal 5 signed, and both count; "12", 5.0, 5e3, null and 9223372036854775808 (one past
  // the maximum) do not. A missing key is not 0: job 13 with 0 and job 10 with -1 both precede job
  // 3. Jobs 4 and 15 share key 7 and keep their given order.
  sort_batch_jobs(jobs);
  std::vector<int> ids;
  for (const auto& j : jobs) ids.push_back(j["id"].get<int>());
  EXPECT_EQ(ids, (std::vector<int>{2, 4, 15, 1, 13, 10, 3, 5, 6, 7, 8, 9, 11, 12, 14}));
}

TEST(JobLists, Orders) {
  using J = nlohmann::json;
  std::vector<J> vision = {J{{"meta", {{"created", 1.5}}}}, J{{"meta", {{"created", 3}}}}};
  sort_created_jobs(vision, "created");
  EXPECT_EQ(vision[0]["meta"]["created"], 3);
  // By another key: a text, a fraction or no key count as 0, equal keys keep their order.
  std::vector<J> started = {J{{"id", 1}, {"meta", {{"started", "9"}}}},
                            J{{"id", 2}, {"meta", {{"started", 5}, {"created", 99}}}},
                            J{{"id", 3}, {"meta", J::object()}},
                            J{{"id", 4}, {"meta", {{"started", 7}}}},
                            J{{"id", 5}, {"meta", {{"started", 2.5}}}}};
  // The keys become 0, 5, 0, 7, 0, which gives 4, 2, then 1, 3, 5. Job 2's `created` of 99 plays
  // no part, since the sort looks at the named key alone.
  sort_created_jobs(started, "started");
  std::vector<int> order;
  for (const auto& j : started) order.push_back(j["id"].get<int>());
  EXPECT_EQ(order, (std::vector<int>{4, 2, 1, 3, 5}));

  std::vector<std::pair<std::string, J>> runs = {{"a", J{{"started", 1}}},
                                                 {"a2", J::object()},
                                                 {"b", J{{"started", 1}}},
                                                 {"b2", J::object()},
                                                 {"c", J{{"started", 2}}}};
  // Latest start first, and runs without a start go last. Ties come out reversed from the order
  // given here: b before a, b2 before a2.
  sort_runs(runs);
  std::vector<std::string> names;
  for (auto& r : runs) names.push_back(r.first);
  EXPECT_EQ(names, (std::vector<std::string>{"c", "b", "a", "b2", "a2"}));

  std::vector<J> servers = {J{{"name", nullptr}}, J{{"name", "x"}}, J::object()};
  // A null name counts as no name, so just the entry called "x" stays.
  keep_named(servers);
  EXPECT_EQ(servers.size(), 1u);

  std::vector<J> rows = {J{{"key", "a"}}, J{{"key", "b"}}, J{{"key", "c"}}, J{{"key", "d"}}};
  // Rows whose key is in the given set move behind the others, and both groups keep their own
  // order.
  sort_review_rows(rows, {"b", "d"});
  EXPECT_EQ(rows[0]["key"], "a");
  EXPECT_EQ(rows[1]["key"], "c");
  EXPECT_EQ(rows[2]["key"], "b");
  EXPECT_EQ(rows[3]["key"], "d");
}

// The test sets, evaluation runs and expert measures of a running `serve`, called over loopback as
// the device's own page calls them, with the stand-in worker package as real child processes: sets
// made from files and fetched from the ready catalogue (a fetch cut by a restart), environments cut
// from them, runs started, stopped and cut by a killed node, reviews, votes, and measures.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "tavrin/test_support/eventually.hpp"
#include "tavrin/test_support/worker_serve.hpp"

namespace tavrin {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Json = nlohmann::json;

using Answer = test_support::ApiAnswer;

// Drives one `serve` node, started once for the suite, through its HTTP routes, and checks both
// the replies and the files under its data folder. A test first sets a scenario, a script per
// worker module with lines to print, text to write, sleeps, waits and crashes, and then makes the
// request that starts the worker. Sets and runs stay on disk from one test to the next, so the
// tests use different names. Work that goes on after the reply is awaited by polling the node's
// answers or its files.
std::string read(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

// Holds the node shared by the tests and short forms of its calls. A restart inside a test keeps
// the same `node_` object, so the tests after it go on with the restarted node.
class EvaluationOnServe : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    node_ = new test_support::WorkerServe({.name = "Evaluation test"});
    ASSERT_TRUE(node_->create());
    ASSERT_TRUE(node_->start());
  }
  static void TearDownTestSuite() {
    delete node_;
    node_ = nullptr;
  }
  void SetUp() override {
    // Empties the script left by the test before, which would otherwise shape this test's workers
    // too.
    scenario(Json::object());
    ASSERT_TRUE(node_ && node_->running()) << "serve is not running";
  }

  // The node killed without a word, as a crash or a power cut ends it, and started again.
  static void kill_and_restart() { ASSERT_TRUE(node_->kill_and_restart()); }

  static fs::path tmp() { return node_->folder(); }
  static fs::path data() { return node_->data(); }
  static void scenario(const Json& by_module) { node_->scenario(by_module); }
  static fs::path sets() { return data() / "tests"; }

  // Headers are taken by value because the content type is appended to them. A call without a body
  // sends no content type.
  static Answer call(std::string_view method, const std::string& target,
                     const std::string& body = {}, test_support::HttpHeaders headers = {}) {
    if (!body.empty()) headers.emplace_back("Content-Type", "application/json");
    return node_->call(method, target, body, headers);
  }
  static Answer get(const std::string& target) { return call("GET", target); }
  static Answer post(const std::string& target, const std::string& body = {}) {
    return call("POST", target, body);
  }

  // A file of `n` questions in JSON lines, each "q<i>" answered "a<i>", with blank lines and
  // "\r\n" line ends between them.
  static fs::path question_file(const std::string& name, std::size_t n) {
    // Binary mode keeps the line ends as written. Even lines end in "\n\n" and odd ones in "\r\n",
    // so 3 questions take five lines, two of them blank, and a set made from them must still count
    // 3 items.
    const fs::path file = tmp() / (name + ".jsonl");
    std::ofstream out(file, std::ios::binary);
    for (std::size_t i = 0; i < n; ++i)
      out << Json{{"question", "q" + std::to_string(i)}, {"answer", "a" + std::to_string(i)}}.dump()
          << (i % 2 ? "\r\n" : "\n\n");
    return file;
  }
  // Returns the reply unchecked, so the same helper serves makings that should pass and ones that
  // should be refused.
  static Answer make(const std::string& name, const fs::path& file,
                     const std::string& kind = "language", const std::string& check = "exact") {
    return post(
        "/tests/v1/sets",
        Json{{"name", name}, {"file", file.string()}, {"kind", kind}, {"check", check}}.dump());
  }
  // The metadata of one run as the list route gives it, or null when the run is not listed.
  // Indexing that null result by key gives null again, so a poll can compare a field before the
  // run appears.
  static Json run_meta(const std::string& set, const std::string& run) {
    for (const auto& r : get("/tests/v1/sets/" + set + "/runs").json().value("runs", Json::array()))
      if (r["id"] == run) return r["meta"];
    return nullptr;
  }

  static inline test_support::WorkerServe* node_ = nullptr;
};

// Expects exactly two sets in the list, so it has to run before the tests that add others to the
// shared node.
TEST_F(EvaluationOnServe, SetsAreMadeUnderCleanNamesAndBadRequestsLeaveNothing) {
  const fs::path file = question_file("names", 3);
  struct Case {
    std::string name, id, shown;
  };
  // The first name is trimmed for display; its id is lower case, without apostrophes and with "-"
  // for the space. In the second the leading non-ASCII letter vanishes from the id and the inner
  // one becomes "-". The literal is split before "code" because a hex escape would otherwise take
  // in the "c".
  for (const Case& c :
       {Case{"  O'Brien's Test  ", "obriens-test", "O'Brien's Test"}, Case{"\xC3\x9Cn\xC3\xAF"
                                                                           "code",
                                                                           "n-code",
                                                                           "\xC3\x9Cn\xC3\xAF"
                                                                           "code"}}) {
    SCOPED_TRACE(c.name);
    const Answer made = make(c.name, file);
    ASSERT_EQ(made.status, 200u) << made.body;
    EXPECT_EQ(made.json(), (Json{{"id", c.id}, {"items", 3}}));
    const Json meta = Json::parse(read(sets() / c.id / "meta.json"));
    EXPECT_EQ(meta["name"], c.shown);
    EXPECT_EQ(meta["file"], file.string());
    EXPECT_EQ(meta["items"], 3);
  }
  const Answer listed = get("/tests/v1/sets");
  ASSERT_EQ(listed.status, 200u) << listed.body;
  const Json list = listed.json();
  ASSERT_EQ(list["sets"].size(), 2u);
  EXPECT_EQ(list["sets"][0]["id"], "n-code");
  EXPECT_EQ(list["sets"][1]["id"], "obriens-test");
  // No run of this set has been started, so there is no last run to show.
  EXPECT_TRUE(list["sets"][1]["last"].is_null());
  EXPECT_EQ(list["ready"].size(), 5u);
  EXPECT_EQ(list["ready"][3]["name"], "TUMLU \xC2\xB7 o\xCA\xBBzbekcha");
  EXPECT_EQ(list["worker"], true);
  EXPECT_EQ(list["asked"], Json::array({"language"}));

  // A file named from the node's folder (this test's, which it inherits) is read where it was
  // checked, and kept absolute.
  const fs::path relative = fs::relative(file, fs::current_path());
  ASSERT_TRUE(relative.is_relative()) << relative;
  const Answer near = make("Near", relative);
  ASSERT_EQ(near.status, 200u) << near.body;
  EXPECT_EQ(near.json()["items"], 3);
  // `fs::absolute` joins the path to the current folder without removing any ".." parts, so the
  // stored path is expected to keep them too.
  EXPECT_EQ(Json::parse(read(sets() / "near" / "meta.json"))["file"],
            fs::absolute(relative).string());

  // Two inputs for the refusals below: a folder where a file is expected, and a CSV whose header
  // lacks the needed columns.
  fs::create_directories(tmp() / "a-folder");
  std::ofstream(tmp() / "no-columns.csv") << "q,a\nx,y\n";
  struct Refusal {
    std::string body;
    unsigned status;
    std::string error;
  };
  // Fills in all four fields, so that a row of the table can spoil a single one of them.
  auto body = [&](const std::string& name, const fs::path& f, const std::string& kind,
                  const std::string& check) {
    return Json{{"name", name}, {"file", f.string()}, {"kind", kind}, {"check", check}}.dump();
  };
  // Some rows need care. "---" leaves no letter or digit for an id. The "cut" path has a NUL after
  // an existing file's name, built with an explicit length so the literal does not end there;
  // reading it as a C string would find the file. "O'BRIENS test" differs from the first set's
  // name but reduces to the same id, hence 409.
  const Refusal refusals[] = {
      {R"({"name": "x", "file": "f", "kind": "language"})", 400,
       "a test set is a name, its file, the kind of model and how answers are checked"},
      {body("---", file, "language", "exact"), 400, "name the test set, with letters or digits"},
      {body("speech", file, "speech", "exact"), 400, "no such kind of model"},
      {body("fuzzy", file, "language", "fuzzy"), 400,
       "an answer is checked as exact, contains, choice, number, pattern or judge"},
      {body("folder", tmp() / "a-folder", "language", "exact"), 400,
       "the test set's file is not on this computer"},
      {body("missing", tmp() / "missing.jsonl", "language", "exact"), 400,
       "the test set's file is not on this computer"},
      {body("cut", file.string() + std::string("\0.x", 3), "language", "exact"), 400,
       "the test set's file is not on this computer"},
      {body("O'BRIENS test", file, "language", "exact"), 409,
       "a test set of this name is here already"},
      {body("columns", tmp() / "no-columns.csv", "language", "exact"), 400,
       "the file was not read: the file's first row does not name the columns question and "
       "answer"},
  };
  for (const auto& r : refusals) {
    SCOPED_TRACE(r.body);
    const Answer a = post("/tests/v1/sets", r.body);
    EXPECT_EQ(a.status, r.status) << a.body;
    EXPECT_EQ(a.error(), r.error);
  }
  // This file was found and handed on for reading, so the refusal came late; the set's folder must
  // be gone all the same.
  EXPECT_FALSE(fs::exists(sets() / "columns"));
  // A worker that prints progress before its answer has not answered.
  scenario(
      {{"evaluate",
        {{{"line", {{"event", "reading"}}}}, {{"line", {{"event", "loaded"}, {"items", 1}}}}}}});
  const Answer chatty = make("chatty", file);
  EXPECT_EQ(chatty.status, 400u);
  EXPECT_EQ(chatty.error(), "the test set was not read");
  EXPECT_FALSE(fs::exists(sets() / "chatty"));
  // Another page's request is refused before anything is read.
  EXPECT_EQ(
      call(
          "POST", "/tests/v1/sets",
          Json{
              {"name", "theirs"}, {"file", file.string()}, {"kind", "language"}, {"check", "exact"}}
              .dump(),
          {{"Origin", "https://elsewhere.example"}})
          .status,
      403u);
  // The body is a valid one for a new set, so the Origin header is what makes the 403, and no
  // folder may be left.
  EXPECT_FALSE(fs::exists(sets() / "theirs"));
}

TEST_F(EvaluationOnServe, AnEnvironmentIsCutBySizeAndNeverFromTheJudge) {
  struct Case {
    std::size_t lines, tests;
  };
  // The sizes pin the split: 19 items give no tests, 20 give 2, 26 give 3 and not 2, so a tenth is
  // not cut down, and 2500 give 200 where a tenth would be 250. The rest are for training: 26
  // items leave 23.
  for (const Case& c : {Case{19, 0}, Case{20, 2}, Case{26, 3}, Case{2500, 200}}) {
    SCOPED_TRACE(c.lines);
    const std::string name = "split " + std::to_string(c.lines);
    ASSERT_EQ(make(name, question_file(name, c.lines)).status, 200u);
    const std::string id = "split-" + std::to_string(c.lines);
    const Answer cut = post("/tests/v1/sets/" + id + "/environment");
    ASSERT_EQ(cut.status, 200u) << cut.body;
    EXPECT_EQ(cut.json(), (Json{{"folder", (data() / "environments" / id).string()},
                                {"train", c.lines - c.tests},
                                {"tests", c.tests},
                                {"check", "exact"}}));
    // Compared as text, so the file must have this exact form, without spaces or a final line end.
    EXPECT_EQ(read(data() / "environments" / id / "environment.json"), R"({"check":"exact"})");
  }
  // The set itself may use the judge; the refusal comes when an environment is asked for, and as a
  // 409, since the request is well formed but the set does not allow it.
  ASSERT_EQ(make("judged", question_file("judged", 3), "language", "judge").status, 200u);
  const Answer judged = post("/tests/v1/sets/judged/environment");
  EXPECT_EQ(judged.status, 409u);
  EXPECT_EQ(judged.error(),
            "a reward needs a check that does not ask the model itself: not the judge");
  // "Judged" is the name given above, but the id is "judged": the route matches ids exactly and
  // does not fold case.
  for (const char* id : {"nothing", "Judged"}) {
    const Answer none = post(std::string("/tests/v1/sets/") + id + "/environment");
    EXPECT_EQ(none.status, 404u) << id;
    EXPECT_EQ(none.error(), "no such test set, or it is still being fetched");
  }
}

TEST_F(EvaluationOnServe, AFetchCutByARestartReadsFailedAndFetchesAgain) {
  Json slow = Json::array({{{"line", {{"event", "fetching"}, {"done", 1}, {"of", 5}}}},
                           {{"write_arg", 2}, {"text", "{\"n\": 0}\n"}}});
  // Adds 120 sleeps of 0.25 s, about 30 s with a progress line after each, so the worker is still
  // fetching when the node is killed.
  for (int i = 0; i < 120; ++i) {
    slow.push_back({{"sleep", 0.25}});
    slow.push_back({{"line", {{"event", "fetching"}, {"done", 1}, {"of", 5}}}});
  }
  scenario({{"ready", slow}});
  const Answer fetch = post("/tests/v1/ready/gsm8k");
  ASSERT_EQ(fetch.status, 200u) << fetch.body;
  EXPECT_EQ(fetch.json(), (Json{{"id", "gsm8k"}}));
  // The file appears once the worker has written its first line, which shows the fetch is under
  // way and has left something for the restart to clear.
  ASSERT_TRUE(
      test_support::eventually([] { return fs::exists(sets() / "gsm8k" / "set.jsonl"); }, 20s));
  const Answer again = post("/tests/v1/ready/gsm8k");
  EXPECT_EQ(again.status, 409u);
  EXPECT_EQ(again.error(), "this set is here already, or being fetched");
  // "GSM8K" reduces to the id of the catalogue set, so a fetch still going already holds the name
  // against sets made from files.
  const Answer named = make("GSM8K", question_file("gsm", 2));
  EXPECT_EQ(named.status, 409u);
  EXPECT_EQ(named.error(), "a test set of this name is here already");
  EXPECT_EQ(post("/tests/v1/ready/gsm9k").status, 404u);
  EXPECT_EQ(post("/tests/v1/sets/gsm8k/runs").error(), "the test set is still being fetched");

  kill_and_restart();
  // Without this the fetch after the restart would follow the slow script again and not finish in
  // time.
  scenario(Json::object());
  Json gsm;
  for (const auto& s : get("/tests/v1/sets").json()["sets"])
    if (s["id"] == "gsm8k") gsm = s["meta"];
  EXPECT_EQ(gsm["state"], "failed");
  EXPECT_EQ(gsm["why"], "the agent stopped while this was being fetched: fetch it again");
  // The half-written items are removed, so a failed fetch cannot be taken for a set of one item.
  EXPECT_FALSE(fs::exists(sets() / "gsm8k" / "set.jsonl"));

  ASSERT_EQ(post("/tests/v1/ready/gsm8k").status, 200u);
  Json meta;
  ASSERT_TRUE(test_support::eventually(
      [&] {
        // Parsing without exceptions turns a missing or half-written file into a value that is not
        // an object, and the poll tries again.
        meta = Json::parse(read(sets() / "gsm8k" / "meta.json"), nullptr, false);
        return meta.is_object() && meta["state"] == "ready";
      },
      30s))
      << meta.dump();
  EXPECT_EQ(meta["items"], 5);
  EXPECT_EQ(meta["done"], 5);
  EXPECT_EQ(get("/tests/v1/sets").json()["ready"][4]["here"], true);
}

TEST_F(EvaluationOnServe, RunsStopAndSurviveTheNodesDeath) {
  ASSERT_EQ(make("Runs", question_file("runs", 3)).status, 200u);
  // A run that answers two items (one line of its answers broken off), then waits for its stop.
  scenario({{"evaluate",
             {{{"line", {{"event", "started"}, {"items", 3}}}},
              {{"write_arg", 5}, {"text", "{\"n\":0}\n{\"n\":1}\r\n\n{\"n\":2, \"ans"}},
              {{"line", {{"event", "item"}, {"done", 2}, {"right", 1}, {"model", "m"}}}},
              {{"wait_input", true}},
              {{"sleep", 1}},
              {{"line", {{"event", "done"}, {"done", 2}, {"right", 1}, {"model", "m"}}}}}}});
  const Answer started = post("/tests/v1/sets/runs/runs", R"({"limit": 0})");
  ASSERT_EQ(started.status, 200u) << started.body;
  const std::string run = started.json()["run"];
  EXPECT_TRUE(run.starts_with("r-")) << run;
  const Answer second = post("/tests/v1/sets/runs/runs");
  EXPECT_EQ(second.status, 409u);
  EXPECT_EQ(second.error(), "this test set is being run");
  // Waiting for two items done makes sure the answers have been written, as the script writes them
  // before it prints this progress.
  ASSERT_TRUE(test_support::eventually([&] { return run_meta("runs", run)["done"] == 2; }, 20s));
  Json meta = run_meta("runs", run);
  EXPECT_EQ(meta["state"], "running");
  EXPECT_EQ(meta["limit"], 0);
  EXPECT_EQ(meta["check"], "exact");
  EXPECT_TRUE(meta["knowledge"].is_null());
  const std::string stop_route = "/tests/v1/sets/runs/runs/" + run + "/stop";
  // While the run goes, the node's list of services names its stop route.
  EXPECT_TRUE(test_support::eventually(
      [&] { return get("/host/v1/services").body.find(stop_route) != std::string::npos; }, 30s));

  const Answer answers = get("/tests/v1/sets/runs/runs/" + run + "/answers");
  ASSERT_EQ(answers.status, 200u);
  // The file holds two whole lines, one ending in "\r\n", then a blank line and a broken one. The
  // reader gives the two whole answers and skips the rest without failing.
  EXPECT_EQ(answers.json(), (Json{{"answers", {{{"n", 0}}, {{"n", 1}}}}, {"review", nullptr}}));

  // An id with a capital letter and one of 41 characters get the same answer as an unknown run, on
  // both routes.
  for (const std::string& bad : {std::string("R-1"), std::string(41, 'r')}) {
    EXPECT_EQ(post("/tests/v1/sets/runs/runs/" + bad + "/stop").error(), "no such run");
    EXPECT_EQ(get("/tests/v1/sets/runs/runs/" + bad + "/answers").status, 404u);
  }
  // The reply comes before the run has ended. The script sleeps a second after its input, so the
  // second stop finds the run still stopping and is accepted as well.
  const Answer stop = post(stop_route);
  ASSERT_EQ(stop.status, 200u) << stop.body;
  EXPECT_EQ(stop.json(), (Json{{"stopping", run}}));
  EXPECT_EQ(post(stop_route).status, 200u);
  ASSERT_TRUE(
      test_support::eventually([&] { return run_meta("runs", run)["state"] == "stopped"; }, 20s))
      << run_meta("runs", run).dump();
  // The result is the worker's last line without its event name. That line says "done", yet the
  // state is "stopped", because a stop had been asked for.
  EXPECT_EQ(run_meta("runs", run)["result"], (Json{{"done", 2}, {"right", 1}, {"model", "m"}}));
  // The run's last line is written before its worker has ended; once it has, the run is no
  // longer going.
  Answer after;
  EXPECT_TRUE(test_support::eventually(
      [&] {
        after = post(stop_route);
        return after.status == 409;
      },
      20s));
  EXPECT_EQ(after.error(), "the run is not going");

  // A worker that dies leaves its run failed.
  scenario({{"evaluate", {{{"line", {{"event", "started"}, {"items", 3}}}}, {{"crash", true}}}}});
  // `value` gives an empty id if the start was refused, so the next line reports it as a test
  // failure rather than a JSON exception.
  const std::string crashed = post("/tests/v1/sets/runs/runs").json().value("run", "");
  ASSERT_FALSE(crashed.empty());
  ASSERT_TRUE(test_support::eventually(
      [&] { return run_meta("runs", crashed)["state"] == "failed"; }, 20s));
  EXPECT_EQ(run_meta("runs", crashed)["why"], "the worker stopped before it finished");
  // The item count came with the "started" line and is kept although the worker died.
  EXPECT_EQ(run_meta("runs", crashed)["of"], 3);

  // A run going when the node dies reads failed after the restart, and a new run starts.
  scenario({{"evaluate",
             {{{"line", {{"event", "started"}, {"items", 3}}}},
              {{"line", {{"event", "item"}, {"done", 1}, {"right", 1}, {"model", "m"}}}},
              {{"wait_input", true}}}}});
  const std::string cut = post("/tests/v1/sets/runs/runs").json().value("run", "");
  ASSERT_FALSE(cut.empty());
  // The kill must fall while the run is going, so the test first waits until one item is recorded.
  ASSERT_TRUE(test_support::eventually([&] { return run_meta("runs", cut)["done"] == 1; }, 20s));
  kill_and_restart();
  meta = run_meta("runs", cut);
  EXPECT_EQ(meta["state"], "failed");
  EXPECT_EQ(meta["why"], "the agent stopped while this run was going");
  for (const auto& s : get("/tests/v1/sets").json()["sets"])
    if (s["id"] == "runs") EXPECT_EQ(s["last"]["id"], cut);
  // A knowledge id that breaks the rule reaches neither the worker nor the run's record.
  const Answer fresh = post("/tests/v1/sets/runs/runs", R"({"limit": 2, "knowledge": "docs_1"})");
  ASSERT_EQ(fresh.status, 200u) << fresh.body;
  meta = run_meta("runs", fresh.json()["run"]);
  EXPECT_EQ(meta["limit"], 2);
  EXPECT_TRUE(meta["knowledge"].is_null());
  // The script still waits for input, so this run would go on after the test unless it is stopped
  // here.
  EXPECT_EQ(
      post("/tests/v1/sets/runs/runs/" + fresh.json()["run"].get<std::string>() + "/stop").status,
      200u);
}

TEST_F(EvaluationOnServe, OfTwoMakingsOrTwoStartsAtOnceOneGoesThrough) {
  // Both makings load slowly: the second must neither pass nor take the first one's set away.
  scenario({{"evaluate",
             {{{"write_arg", 2}, {"text", "{\"n\": 0}\n"}},
              {{"sleep", 1}},
              {{"line", {{"event", "loaded"}, {"items", 1}}}}}}});
  const fs::path file = question_file("twins", 1);
  // Makes the same call from two threads and sorts the two statuses, as either may win. `second`
  // is written by the other thread and read after the join.
  auto both = [](const std::function<Answer()>& call) {
    Answer first, second;
    std::thread other([&] { second = call(); });
    first = call();
    other.join();
    std::vector<unsigned> statuses{first.status, second.status};
    std::sort(statuses.begin(), statuses.end());
    return statuses;
  };
  EXPECT_EQ(both([&] { return make("Twins", file); }), (std::vector<unsigned>{200, 409}));
  // The refused making must not clear away what the winner wrote. `set.jsonl` holds the text of
  // the script, as the scripted worker does not copy the question file.
  EXPECT_TRUE(fs::exists(sets() / "twins" / "meta.json"));
  EXPECT_EQ(read(sets() / "twins" / "set.jsonl"), "{\"n\": 0}\n");

  // The worker waits for input after starting, so whichever start comes second meets a run that is
  // still going.
  scenario(
      {{"evaluate", {{{"line", {{"event", "started"}, {"items", 1}}}}, {{"wait_input", true}}}}});
  EXPECT_EQ(both([] { return post("/tests/v1/sets/twins/runs"); }),
            (std::vector<unsigned>{200, 409}));
  const Json runs = get("/tests/v1/sets/twins/runs").json()["runs"];
  // The refused start must leave no run behind in the list, which also makes it sure that the
  // first entry is the one to stop.
  ASSERT_EQ(runs.size(), 1u);
  EXPECT_EQ(post("/tests/v1/sets/twins/runs/" + runs[0]["id"].get<std::string>() + "/stop").status,
            200u);
}

TEST_F(EvaluationOnServe, ReviewsAndVotesAreKeptWhole) {
  ASSERT_EQ(make("Judged by people", question_file("people", 2)).status, 200u);
  const std::string set = "/tests/v1/sets/judged-by-people";
  // The run's folder is made by hand: a review is accepted for a run that no worker has ever
  // carried out.
  fs::create_directories(sets() / "judged-by-people" / "runs" / "r-1");
  Json marks = Json::array();
  // Every fourth mark is right, which makes 2500 of 10,000. All carry a correction with spaces
  // round it: mark 1 is wrong and keeps it trimmed to "fixed", while mark 0 is right and has it
  // set to null.
  for (int i = 0; i < 10'000; ++i)
    marks.push_back({{"n", i}, {"right", i % 4 == 0}, {"correct", "  fixed  "}});
  const Answer kept = post(set + "/runs/r-1/review", Json{{"marks", marks}}.dump());
  ASSERT_EQ(kept.status, 200u) << kept.body.substr(0, 200);
  const Json review = kept.json()["review"];
  EXPECT_EQ(review["marks"].size(), 10'000u);
  EXPECT_EQ(review["right"], 2500);
  EXPECT_EQ(review["marks"][1]["correct"], "fixed");
  EXPECT_TRUE(review["marks"][0]["correct"].is_null());
  // Reading the answers gives back the same review as the reply to the post, so it was stored
  // whole.
  EXPECT_EQ(get(set + "/runs/r-1/answers").json()["review"], review);
  // The list now has 10,001 marks, with item 1 in it twice. It and the empty list are both refused
  // with the same message.
  marks.push_back({{"n", 1}, {"right", true}});
  for (const Json& body : {Json{{"marks", marks}}, Json{{"marks", Json::array()}}}) {
    const Answer refused = post(set + "/runs/r-1/review", body.dump());
    EXPECT_EQ(refused.status, 400u);
    EXPECT_EQ(refused.error(), "say each answer right or wrong");
  }
  EXPECT_EQ(post(set + "/runs/r-2/review", R"({"marks": [[1, true]]})").error(), "no such run");

  // Votes on one pair from many callers at once, in both orders: every one is kept.
  std::vector<std::thread> voters;
  // Of the 24 votes the 8 with n divisible by 3 are ties and the other 16 are for r-1. Odd ones
  // name the pair in reverse. `n` is captured by value, since the loop changes it while the
  // threads run.
  for (int n = 0; n < 24; ++n)
    voters.emplace_back([&, n] {
      const bool swapped = n % 2;
      const Json vote{{"a", swapped ? "r-2" : "r-1"},
                      {"b", swapped ? "r-1" : "r-2"},
                      {"n", n},
                      {"better", n % 3 == 0 ? "tie" : "r-1"}};
      EXPECT_EQ(post(set + "/versus", vote.dump()).status, 200u);
    });
  for (auto& v : voters) v.join();
  const fs::path versus = sets() / "judged-by-people" / "versus";
  // One entry for both orders: the pair is stored under one name, whichever run is given first.
  EXPECT_EQ(std::distance(fs::directory_iterator(versus), fs::directory_iterator()), 1);
  // The counts follow the letters of the query and not the stored order: r-1 is `b` here, so its
  // 16 votes are under "b".
  const Json counted = get(set + "/versus?b=r-1&a=r-2").json();
  EXPECT_EQ(counted["votes"].size(), 24u);
  EXPECT_EQ(counted["tie"], 8);
  EXPECT_EQ(counted["b"], 16);
  EXPECT_EQ(counted["a"], 0);
  // A well-formed pair without votes gives zeros and not an error, although neither run has a
  // folder.
  EXPECT_EQ(get(set + "/versus?a=r-3&b=r-4").json(),
            (Json{{"votes", Json::object()}, {"a", 0}, {"b", 0}, {"tie", 0}}));
  // The queries leave out one run, name the same run twice, and use a capital letter in an id.
  for (const char* query : {"?a=r-1", "?a=r-1&b=r-1", "?a=R-1&b=r-2"})
    EXPECT_EQ(get(set + "/versus" + query).error(), "no such pair of runs") << query;
  // The votes name a winner outside the pair, set a run against itself, and leave the winner out.
  for (const Json& vote : {Json{{"a", "r-1"}, {"b", "r-2"}, {"n", 1}, {"better", "r-3"}},
                           Json{{"a", "r-1"}, {"b", "r-1"}, {"n", 1}, {"better", "r-1"}},
                           Json{{"a", "r-1"}, {"b", "r-2"}, {"n", 1}}}) {
    const Answer refused = post(set + "/versus", vote.dump());
    EXPECT_EQ(refused.status, 400u) << vote.dump();
    EXPECT_EQ(refused.error(), "say the two runs, the item and which was better");
  }
}

TEST_F(EvaluationOnServe, ExpertsAreMeasuredKeptListedAndDeleted) {
  const Answer model = post("/training/v1/experts", R"({"model": "  tiny/moe  "})");
  ASSERT_EQ(model.status, 200u) << model.body;
  const Json first = model.json();
  EXPECT_EQ(first["model"], "tiny/moe");
  EXPECT_EQ(first["label"], "tiny/moe");
  EXPECT_TRUE(first["run"].is_null());
  EXPECT_EQ(first["layers"], 2);
  const std::string first_id = first["id"];

  // A run's base model with its newest checkpoint.
  const fs::path run = data() / "training" / "runs" / "r-7";
  fs::create_directories(run);
  std::ofstream(run / "run.json") << R"({"base": "base/model"})";
  std::ofstream(run / "events.jsonl") << "{\"event\":\"saved\",\"path\":\"/ck/1\"}\n";
  // The run is chosen over the model given with it, as the label shows. The text of 250,000
  // characters is cut to 200,000.
  const Answer of_run =
      post("/training/v1/experts",
           Json{{"run", "r-7"}, {"model", "ignored"}, {"text", std::string(250'000, 'x')}}.dump());
  ASSERT_EQ(of_run.status, 200u) << of_run.body;
  const Json second = of_run.json();
  EXPECT_EQ(second["label"], "base/model + r-7");
  EXPECT_EQ(second["adapter"], "/ck/1");
  EXPECT_EQ(second["characters"], 200'000);
  const std::string second_id = second["id"];
  // The text lies in no file beside the measure once the reply has come.
  EXPECT_FALSE(fs::exists(data() / "experts" / (second_id + ".txt")));

  // This run has a base model but no events, so it fails for want of a checkpoint. r-6 below has
  // one, so its base name is what gets it refused.
  fs::create_directories(data() / "training" / "runs" / "r-8");
  std::ofstream(data() / "training" / "runs" / "r-8" / "run.json") << R"({"base": "b"})";
  // A name that begins with "-" would reach the worker as an option.
  fs::create_directories(data() / "training" / "runs" / "r-6");
  std::ofstream(data() / "training" / "runs" / "r-6" / "run.json") << R"({"base": "--help"})";
  std::ofstream(data() / "training" / "runs" / "r-6" / "events.jsonl")
      << "{\"event\":\"saved\",\"path\":\"/ck/1\"}\n";
  struct Refusal {
    std::string body;
    unsigned status;
    std::string error;
  };
  // A model name is trimmed before it is judged, so " -h" still counts as beginning with "-". A
  // run id is not trimmed: " r-7" is unknown although r-7 exists. The name of 301 characters is
  // refused like an empty one.
  const Refusal refusals[] = {
      {R"({"model": "nobody/moe"})", 422, "no model nobody/moe on the hub"},
      {R"({"model": "   "})", 400, "give a model or a run"},
      {R"({"model": 5})", 400, "give a model or a run"},
      {Json{{"model", std::string(301, 'm')}}.dump(), 400, "give a model or a run"},
      {R"({"run": " r-7"})", 404, "no such run"},
      {R"({"run": "r-9"})", 404, "no such run"},
      {R"({"run": "r-8"})", 409, "this run kept no checkpoint yet"},
      {R"({"model": " -h"})", 400, "give a model or a run"},
      {R"({"model": "--out=/tmp/x"})", 400, "give a model or a run"},
      {R"({"run": "r-6"})", 409, "this run names no base model"},
  };
  for (const auto& r : refusals) {
    // Cut to 60 characters so that the row with the long model name does not fill the log.
    SCOPED_TRACE(r.body.substr(0, 60));
    const Answer a = post("/training/v1/experts", r.body);
    EXPECT_EQ(a.status, r.status) << a.body;
    EXPECT_EQ(a.error(), r.error);
  }
  // Only the worker's last JSON line says how the measure ended.
  scenario({{"experts", {{{"line", {{"event", "done"}}}}, {{"line", {{"event", "note"}}}}}}});
  // The script prints "done" and then a note, so the last line is not the ending and the measure
  // counts as unfinished.
  const Answer unfinished = post("/training/v1/experts", R"({"model": "m"})");
  EXPECT_EQ(unfinished.status, 422u);
  EXPECT_EQ(unfinished.error(), "the measure did not finish");
  scenario(Json::object());

  const Json listed = get("/training/v1/experts").json();
  ASSERT_GE(listed["measures"].size(), 2u);
  // The newest measure comes first.
  EXPECT_EQ(listed["measures"][0]["id"], second_id);
  EXPECT_EQ(listed["measures"][1]["id"], first_id);
  EXPECT_EQ(listed["work"], true);
  Json stored = get("/training/v1/experts/" + first_id).json();
  // The stored record leaves out its id. With the id put back it must equal the reply given when
  // the measure was made.
  EXPECT_FALSE(stored.contains("id"));
  stored["id"] = first_id;
  EXPECT_EQ(stored, first);
  EXPECT_EQ(call("DELETE", "/training/v1/experts/" + first_id).status, 204u);
  // Deleting again finds nothing and says so, which shows that the first delete really removed the
  // measure.
  const Answer gone = call("DELETE", "/training/v1/experts/" + first_id);
  EXPECT_EQ(gone.status, 404u);
  EXPECT_EQ(gone.error(), "no such measure");
  EXPECT_EQ(get("/training/v1/experts/no_such").status, 404u);
}

}  // namespace
}  // namespace tavrin

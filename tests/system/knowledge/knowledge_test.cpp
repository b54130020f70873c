// The knowledge sets of a running `serve`, called over loopback as the device's own page calls
// them, with the stand-in worker package as the worker: a set built from a folder of documents and
// searched (its question and its number of hits read from the query), the refusals of its routes,
// its wrong answers kept to a thousand while many are posted at once, and a build that a stopped
// node cut off, read after a restart as failed.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "tavrin/test_support/worker_serve.hpp"

namespace tavrin {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Json = nlohmann::json;

constexpr const char* kCutOff = "the agent stopped while this was being read: make the set again";

using Answer = test_support::ApiAnswer;

class KnowledgeOnServe : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    node_ = new test_support::WorkerServe({.name = "Knowledge test"});
    // Twenty-four passages about the river, one a file, and one about a bridge in quotes.
    fs::create_directories(docs() / "notes");
    for (int i = 0; i < 24; ++i)
      std::ofstream(docs() / "notes" / ("river-" + std::to_string(100 + i) + ".txt"))
          << "The river passes mill " << i << ".\n";
    std::ofstream(docs() / "bridge.md") << "# Bridge\n\nThe keeper said \"stop here\" to all.\n";
    ASSERT_TRUE(node_->create());
    ASSERT_TRUE(node_->start());
  }
  static void TearDownTestSuite() {
    delete node_;
    node_ = nullptr;
  }
  void SetUp() override {
    scenario(Json::object());
    ASSERT_TRUE(node_ && node_->running()) << "serve did not start";
  }

  static fs::path tmp() { return node_->folder(); }
  static fs::path code() { return node_->package(); }
  static fs::path docs() { return node_->folder() / "docs"; }
  static void scenario(const Json& by_module) { node_->scenario(by_module); }

  static Answer get(const std::string& target, const std::string& origin = {}) {
    return node_->get(target, origin);
  }
  static Answer post(const std::string& target, const std::string& body,
                     const std::string& origin = {}) {
    return node_->post(target, body, origin);
  }
  static std::string make_set(const std::string& name) {
    auto made =
        post("/knowledge/v1/sets", Json{{"name", name}, {"folder", docs().string()}}.dump());
    EXPECT_EQ(made.status, 200u) << made.body;
    return made.status == 200 ? made.json().value("id", "") : "";
  }
  // The set's record as the list shows it.
  static Json meta_of(const std::string& id) {
    for (const auto& set : get("/knowledge/v1/sets").json()["sets"])
      if (set["id"] == id) return set["meta"];
    return nullptr;
  }
  static Json wait_settled(const std::string& id) {
    Json meta;
    for (auto until = std::chrono::steady_clock::now() + 60s;
         std::chrono::steady_clock::now() < until; std::this_thread::sleep_for(100ms)) {
      meta = meta_of(id);
      if (meta.is_object() && meta.value("state", "") != "reading") break;
    }
    return meta;
  }
  static Answer search(const std::string& id, const std::string& query) {
    return get("/knowledge/v1/sets/" + id + "/search?" + query);
  }

  static inline test_support::WorkerServe* node_ = nullptr;
};

TEST_F(KnowledgeOnServe, ASetIsBuiltFromAFolderAndSearched) {
  const std::string id = make_set("  River notes\t");
  ASSERT_FALSE(id.empty());
  const Json meta = wait_settled(id);
  ASSERT_EQ(meta.value("state", ""), "ready") << meta.dump();
  EXPECT_EQ(meta["name"], "River notes");
  EXPECT_EQ(meta["folder"], docs().string());
  EXPECT_EQ(meta["done"], 25);
  EXPECT_EQ(meta["of"], 25);
  EXPECT_EQ(meta["summary"]["passages"], 26);
  EXPECT_EQ(get("/knowledge/v1/sets").json()["worker"], true);

  const struct {
    const char* query;
    std::size_t hits;
  } counts[] = {
      {"q=river", 6},        {"q=river&k=0", 1},     {"q=river&k=50", 20},
      {"q=river&k=word", 6}, {"k=3&q=the+river", 3}, {"q=nothing+shared", 0},
  };
  for (const auto& c : counts) {
    SCOPED_TRACE(c.query);
    auto found = search(id, c.query);
    ASSERT_EQ(found.status, 200u) << found.body;
    EXPECT_EQ(found.json()["hits"].size(), c.hits);
  }
  // "%22" and "+" reach the worker decoded: the quoted words find the bridge, and a question of
  // encoded spaces alone is no question.
  auto quoted = search(id, "q=%22stop+here%22&k=1");
  ASSERT_EQ(quoted.status, 200u) << quoted.body;
  EXPECT_EQ(quoted.json()["hits"], Json::parse(R"([{"file": "bridge.md", "page": 2,
                             "text": "The keeper said \"stop here\" to all."}])"));
  for (const char* empty : {"q=+++", "q=%20", "k=3", ""}) {
    SCOPED_TRACE(empty);
    auto refused = search(id, empty);
    EXPECT_EQ(refused.status, 400u);
    EXPECT_EQ(refused.error(), "ask a question");
  }
  const std::string others[] = {"kn-1-000000000-0", "kn_bad", "..", std::string(41, 'k')};
  for (const auto& other : others) {
    SCOPED_TRACE(other);
    auto none = search(other, "q=river");
    EXPECT_EQ(none.status, 404u);
    EXPECT_EQ(none.error(), "no such knowledge set, or it is not read yet");
  }
  // The worker's own refusal, and an answer that is not one JSON value.
  scenario({{"knowledge", {{{"line", {{"event", "failed"}, {"text", "the index is old"}}}}}}});
  auto old = search(id, "q=river");
  EXPECT_EQ(old.status, 400u);
  EXPECT_EQ(old.error(), "the index is old");
  scenario({{"knowledge", {{{"raw", "loading\n"}}, {{"line", {{"event", "found"}}}}}}});
  auto noisy = search(id, "q=river");
  EXPECT_EQ(noisy.status, 500u);
  EXPECT_EQ(noisy.error(), "the search did not answer");
  scenario({{"knowledge", {{{"line", {{"event", "found"}}}}}}});
  EXPECT_EQ(search(id, "q=river").json(), Json({{"hits", nullptr}}));

  EXPECT_EQ(get("/knowledge/v1/sets/" + id + "/search?q=river", "http://elsewhere.example").status,
            403u);

  // Without the worker package the set is still listed, but neither searched nor made.
  fs::remove(code() / "tavrin_train");
  EXPECT_EQ(get("/knowledge/v1/sets").json()["worker"], false);
  auto uninstalled = search(id, "q=river");
  EXPECT_EQ(uninstalled.status, 503u);
  EXPECT_EQ(uninstalled.error(), "the training environment is not installed on this computer");
  EXPECT_EQ(
      post("/knowledge/v1/sets", Json{{"name", "n"}, {"folder", docs().string()}}.dump()).status,
      503u);
  node_->link_package();
}

TEST_F(KnowledgeOnServe, RefusalsOfANewSet) {
  std::ofstream(tmp() / "a-file") << "x";
  const struct {
    const char* name;
    std::string body;
    unsigned status;
    std::string error;
  } cases[] = {
      {"not JSON", "name=a", 400, "a knowledge set is a name and the documents' folder"},
      {"no folder key", Json{{"name", "a"}}.dump(), 400,
       "a knowledge set is a name and the documents' folder"},
      {"a name twice", R"({"name": "a", "name": "b", "folder": "/"})", 400,
       "a knowledge set is a name and the documents' folder"},
      {"a blank name", Json{{"name", " \t\u0001 "}, {"folder", docs().string()}}.dump(), 400,
       "name the knowledge set"},
      {"a file", Json{{"name", "a"}, {"folder", (tmp() / "a-file").string()}}.dump(), 400,
       "the documents' folder is not on this computer"},
      {"a folder cut by a NUL",
       Json{{"name", "a"}, {"folder", docs().string() + std::string("\0/x", 3)}}.dump(), 400,
       "the documents' folder is not on this computer"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto answer = post("/knowledge/v1/sets", c.body);
    EXPECT_EQ(answer.status, c.status);
    EXPECT_EQ(answer.error(), c.error);
  }
  EXPECT_EQ(post("/knowledge/v1/sets", Json{{"name", "a"}, {"folder", "/"}}.dump(),
                 "http://elsewhere.example")
                .status,
            403u);
  EXPECT_EQ(get("/knowledge/v1/sets", "http://elsewhere.example").status, 403u);
}

TEST_F(KnowledgeOnServe, AFolderNamedFromTheNodesFolderIsBuiltWhereItWasChecked) {
  // Checked against the folder the node runs in (this test's, which it inherits), and given to
  // the worker, which runs in the set's folder, made absolute.
  const fs::path relative = fs::relative(docs(), fs::current_path());
  ASSERT_TRUE(relative.is_relative()) << relative;
  auto made =
      post("/knowledge/v1/sets", Json{{"name", "near"}, {"folder", relative.string()}}.dump());
  ASSERT_EQ(made.status, 200u) << made.body;
  const Json meta = wait_settled(made.json()["id"]);
  ASSERT_EQ(meta.value("state", ""), "ready") << meta.dump();
  EXPECT_EQ(meta["folder"], fs::absolute(relative).string());
  EXPECT_EQ(meta["summary"]["passages"], 26);
}

TEST_F(KnowledgeOnServe, WrongAnswersAreKeptToAThousandWhenPostedAtOnce) {
  scenario({{"knowledge", {{{"line", {{"event", "built"}}}}}}});
  const std::string id = make_set("wrongs");
  ASSERT_FALSE(id.empty());
  const std::string route = "/knowledge/v1/sets/" + id + "/wrong";
  {
    std::ofstream f(node_->data() / "knowledge" / id / "wrong.jsonl");
    for (int i = 0; i < 900; ++i)
      f << Json{{"question", "old " + std::to_string(i)}}.dump() << "\n";
  }
  // Ninety-nine posted at once: every one is kept, each counted once.
  std::vector<std::thread> posts;
  std::vector<unsigned> statuses(99);
  std::vector<std::uint64_t> counts(99);
  for (int i = 0; i < 99; ++i)
    posts.emplace_back([&, i] {
      auto kept = post(route, Json{{"question", "q" + std::to_string(i)}, {"answer", "a"}}.dump());
      statuses[i] = kept.status;
      counts[i] = kept.status == 200 ? kept.json().value("wrong", 0u) : 0u;
    });
  for (auto& t : posts) t.join();
  EXPECT_EQ(std::count(statuses.begin(), statuses.end(), 200u), 99);
  std::sort(counts.begin(), counts.end());
  for (std::size_t i = 0; i < counts.size(); ++i) EXPECT_EQ(counts[i], 901 + i);

  auto thousandth = post(
      route,
      Json{{"question", " last "}, {"answer", " no "}, {"sources", {"a.txt", "b.txt"}}}.dump());
  ASSERT_EQ(thousandth.status, 200u) << thousandth.body;
  EXPECT_EQ(thousandth.json(), Json({{"wrong", 1000}}));
  auto full = post(route, Json{{"question", "q"}, {"answer", "a"}}.dump());
  EXPECT_EQ(full.status, 409u);
  EXPECT_EQ(full.error(), "a thousand wrong answers are kept already");

  auto listed = get(route);
  ASSERT_EQ(listed.status, 200u);
  const Json wrong = listed.json()["wrong"];
  ASSERT_EQ(wrong.size(), 1000u);
  EXPECT_EQ(wrong[0]["question"], "last");
  EXPECT_EQ(wrong[0]["answer"], "no");
  EXPECT_EQ(wrong[0]["sources"], Json({"a.txt", "b.txt"}));
  EXPECT_TRUE(wrong[0]["when"].is_number_integer());
  EXPECT_EQ(wrong[999]["question"], "old 0");

  EXPECT_EQ(post(route, "{\"question\": \"q\"}").error(), "give the question and the answer");
  for (const char* other : {"kn-1-000000000-0", "kn_bad"}) {
    SCOPED_TRACE(other);
    EXPECT_EQ(get(std::string("/knowledge/v1/sets/") + other + "/wrong").error(),
              "no such knowledge set");
    EXPECT_EQ(post(std::string("/knowledge/v1/sets/") + other + "/wrong", "{}").status, 404u);
  }
  EXPECT_EQ(get(route, "http://elsewhere.example").status, 403u);
}

// It stops the suite's serve and starts it again, after the others when they run together.
TEST_F(KnowledgeOnServe, BuildCutOffByAStoppedNodeReadsAsFailedAfterARestart) {
  // The build reports its first document and then works for a while; the node is killed under it.
  scenario({{"knowledge",
             {{{"line", {{"event", "read"}, {"done", 1}, {"of", 3}}}},
              {{"sleep", 5}},
              {{"line", {{"event", "built"}}}}}}});
  const std::string id = make_set("cut off");
  ASSERT_FALSE(id.empty());
  Json meta;
  for (auto until = std::chrono::steady_clock::now() + 30s;
       std::chrono::steady_clock::now() < until; std::this_thread::sleep_for(50ms)) {
    meta = meta_of(id);
    if (meta.is_object() && meta.value("done", 0) == 1) break;
  }
  ASSERT_EQ(meta.value("done", 0), 1) << meta.dump();
  EXPECT_EQ(meta["state"], "reading") << "a build that goes on is not settled";

  ASSERT_TRUE(node_->kill_and_restart());
  ASSERT_TRUE(node_->running());
  meta = meta_of(id);
  EXPECT_EQ(meta["state"], "failed") << meta.dump();
  EXPECT_EQ(meta["why"], kCutOff);
  EXPECT_EQ(meta["done"], 1);
  // The worker, left without its reader, ends at its next line: the record stays as settled.
  std::this_thread::sleep_for(6s);
  EXPECT_EQ(meta_of(id)["why"], kCutOff);
}

}  // namespace
}  // namespace tavrin

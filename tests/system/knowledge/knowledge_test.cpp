// The knowledge sets of a running `serve`, called over loopback as the device's own page calls
// them, with the stand-in worker package as the worker: a set built from a folder of documents and
// searched (its question and its number of hits read from the query), the refusals of its routes,
// its wrong answers kept to a thousand while many are posted at once, and a build that a stopped
// node cut off, read after a restart as failed.
#include <gtest/gtest.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "tavrin/test_support/device_profile.hpp"
#include "tavrin/test_support/program.hpp"
#include "tavrin/test_support/temp_folder.hpp"

namespace tavrin {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
namespace http = boost::beast::http;
using namespace std::chrono_literals;
using Json = nlohmann::json;
using test_support::Program;

constexpr const char* kCutOff = "the agent stopped while this was being read: make the set again";

struct Answer {
  unsigned status = 0;
  std::string body;
  Json json() const { return Json::parse(body); }
  std::string error() const { return json().value("error", ""); }
};

Answer ask(unsigned short port, http::verb method, const std::string& target,
           const std::string& body = {}, const std::string& origin = {}) {
  asio::io_context io;
  asio::ip::tcp::socket socket(io);
  socket.connect({asio::ip::make_address("127.0.0.1"), port});
  http::request<http::string_body> req{method, target, 11};
  req.set(http::field::host, "127.0.0.1:" + std::to_string(port));
  if (!origin.empty()) req.set(http::field::origin, origin);
  req.set(http::field::connection, "close");
  if (!body.empty()) req.set(http::field::content_type, "application/json");
  req.body() = body;
  req.prepare_payload();
  http::write(socket, req);
  boost::beast::flat_buffer buffer;
  http::response<http::string_body> res;
  http::read(socket, buffer, res);
  return {res.result_int(), res.body()};
}

class KnowledgeOnServe : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    tmp_ = new test_support::TempFolder();
    api_port_ = test_support::free_loopback_port(true);
    data_ = tmp_->path / "home";
    fs::create_directories(code());
    fs::create_directory_symlink(
        fs::path(TAVRIN_SOURCE_DIR) / "tests" / "standins" / "worker" / "tavrin_train",
        code() / "tavrin_train");
    // Twenty-four passages about the river, one a file, and one about a bridge in quotes.
    fs::create_directories(docs() / "notes");
    for (int i = 0; i < 24; ++i)
      std::ofstream(docs() / "notes" / ("river-" + std::to_string(100 + i) + ".txt"))
          << "The river passes mill " << i << ".\n";
    std::ofstream(docs() / "bridge.md") << "# Bridge\n\nThe keeper said \"stop here\" to all.\n";
    Program create(program(), {"--data", data_.string(), "create", "--name", "Knowledge test"},
                   env());
    ASSERT_EQ(create.finish(90s), 0) << create.err;
    test_support::keep_device_profile(data_.string());
    start_serve();
  }
  static void TearDownTestSuite() {
    delete serve_;
    serve_ = nullptr;
    delete tmp_;
    tmp_ = nullptr;
  }
  void SetUp() override {
    scenario(Json::object());
    ASSERT_TRUE(serve_ && serve_->running()) << "serve did not start";
  }

  static std::string program() {
    return std::string(TAVRIN_BINARY_DIR) + "/node/tavrin-node/tavrin-node";
  }
  static std::vector<std::string> env() {
    return {"HOME=" + (tmp_->path / "home-dir").string(),
            "PATH=/usr/bin:/bin",
            "ASAN_OPTIONS=detect_leaks=0",
            "TAVRIN_LOG=" + (tmp_->path / "agent.log").string(),
            "TAVRIN_TRAIN=" + code().string(),
            "TAVRIN_PYTHON=/usr/bin/python3",
            "XDG_DATA_HOME=" + (tmp_->path / "share").string(),
            "TAVRIN_WORKER_SCENARIO=" + scenario_file().string()};
  }
  static void start_serve() {
    serve_ = new Program(program(),
                         {"--data", data_.string(), "serve", "--listen",
                          "127.0.0.1:" + std::to_string(test_support::free_loopback_port(false)),
                          "--api", "127.0.0.1:" + std::to_string(api_port_)},
                         env());
    ASSERT_TRUE(serve_->wait_for(" members. This device is", 90s)) << serve_->out << serve_->err;
  }

  static fs::path code() { return tmp_->path / "train"; }
  static fs::path docs() { return tmp_->path / "docs"; }
  static fs::path scenario_file() { return tmp_->path / "scenario.json"; }
  static void scenario(const Json& by_module) {
    std::ofstream(scenario_file()) << by_module.dump();
  }

  static Answer get(const std::string& target, const std::string& origin = {}) {
    return ask(api_port_, http::verb::get, target, {}, origin);
  }
  static Answer post(const std::string& target, const std::string& body,
                     const std::string& origin = {}) {
    return ask(api_port_, http::verb::post, target, body, origin);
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

  static test_support::TempFolder* tmp_;
  static Program* serve_;
  static unsigned short api_port_;
  static fs::path data_;
};

test_support::TempFolder* KnowledgeOnServe::tmp_ = nullptr;
Program* KnowledgeOnServe::serve_ = nullptr;
unsigned short KnowledgeOnServe::api_port_ = 0;
fs::path KnowledgeOnServe::data_;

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
  fs::create_directory_symlink(
      fs::path(TAVRIN_SOURCE_DIR) / "tests" / "standins" / "worker" / "tavrin_train",
      code() / "tavrin_train");
}

TEST_F(KnowledgeOnServe, RefusalsOfANewSet) {
  std::ofstream(tmp_->path / "a-file") << "x";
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
      {"a file", Json{{"name", "a"}, {"folder", (tmp_->path / "a-file").string()}}.dump(), 400,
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

TEST_F(KnowledgeOnServe, WrongAnswersAreKeptToAThousandWhenPostedAtOnce) {
  scenario({{"knowledge", {{{"line", {{"event", "built"}}}}}}});
  const std::string id = make_set("wrongs");
  ASSERT_FALSE(id.empty());
  const std::string route = "/knowledge/v1/sets/" + id + "/wrong";
  {
    std::ofstream f(data_ / "knowledge" / id / "wrong.jsonl");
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

  serve_->signal(SIGKILL);
  serve_->finish(30s);
  delete serve_;
  serve_ = nullptr;
  start_serve();
  ASSERT_TRUE(serve_ && serve_->running());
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

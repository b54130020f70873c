// The recipes and the tokenizer try of a running `serve`, called over loopback as the device's own
// page calls them, with the stand-in worker package as the worker: the built-in recipes listed
// before the person's own, a recipe kept or refused by the real TOML checker, and a text cut by
// the stand-in's tokenizer, refused, or left unanswered.
#include <gtest/gtest.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <nlohmann/json.hpp>

#include <filesystem>
#include <fstream>
#include <string>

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

class TrainingOnServe : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    tmp_ = new test_support::TempFolder();
    api_port_ = test_support::free_loopback_port(true);
    const std::string program = std::string(TAVRIN_BINARY_DIR) + "/node/tavrin-node/tavrin-node";
    data_ = tmp_->path / "home";
    // The package's folder: the stand-in's package linked in, and built-in recipes of its own.
    fs::create_directories(code() / "recipes");
    for (const char* name : {"a.toml", "B.toml", "c.txt", "d.TOML"})
      std::ofstream(code() / "recipes" / name) << "built in " << name;
    std::vector<std::string> env = {"HOME=" + (tmp_->path / "home-dir").string(),
                                    "PATH=/usr/bin:/bin",
                                    "ASAN_OPTIONS=detect_leaks=0",
                                    "TAVRIN_LOG=" + (tmp_->path / "agent.log").string(),
                                    "TAVRIN_TRAIN=" + code().string(),
                                    "TAVRIN_PYTHON=/usr/bin/python3",
                                    "XDG_DATA_HOME=" + (tmp_->path / "share").string(),
                                    "TAVRIN_WORKER_SCENARIO=" + scenario_file().string()};
    Program create(program, {"--data", data_.string(), "create", "--name", "Training test"}, env);
    ASSERT_EQ(create.finish(90s), 0) << create.err;
    test_support::keep_device_profile(data_.string());
    serve_ = new Program(program,
                         {"--data", data_.string(), "serve", "--listen",
                          "127.0.0.1:" + std::to_string(test_support::free_loopback_port(false)),
                          "--api", "127.0.0.1:" + std::to_string(api_port_)},
                         env);
    ASSERT_TRUE(serve_->wait_for(" members. This device is", 90s)) << serve_->out << serve_->err;
  }
  static void TearDownTestSuite() {
    delete serve_;
    serve_ = nullptr;
    delete tmp_;
    tmp_ = nullptr;
  }
  void SetUp() override {
    // Each test starts with the package in place, no recipe of its own kept, and the workers
    // doing their own work.
    scenario(Json::object());
    fs::remove_all(data_ / "training" / "recipes");
    if (!fs::exists(code() / "tavrin_train"))
      fs::create_directory_symlink(
          fs::path(TAVRIN_SOURCE_DIR) / "tests" / "standins" / "worker" / "tavrin_train",
          code() / "tavrin_train");
  }

  static fs::path code() { return tmp_->path / "train"; }
  static fs::path scenario_file() { return tmp_->path / "scenario.json"; }
  static void scenario(const Json& by_module) {
    std::ofstream(scenario_file()) << by_module.dump();
  }
  static void without_package() { fs::remove(code() / "tavrin_train"); }

  static Answer get(const std::string& target, const std::string& origin = {}) {
    return ask(api_port_, http::verb::get, target, {}, origin);
  }
  static Answer post(const std::string& target, const std::string& body,
                     const std::string& origin = {}) {
    return ask(api_port_, http::verb::post, target, body, origin);
  }
  static Answer recipe(const std::string& text) {
    return post("/training/v1/recipes", Json{{"text", text}}.dump());
  }
  static Answer cut(const std::string& base, const std::string& text) {
    return post("/training/v1/tokens", Json{{"base", base}, {"text", text}}.dump());
  }

  static test_support::TempFolder* tmp_;
  static Program* serve_;
  static unsigned short api_port_;
  static fs::path data_;
};

test_support::TempFolder* TrainingOnServe::tmp_ = nullptr;
Program* TrainingOnServe::serve_ = nullptr;
unsigned short TrainingOnServe::api_port_ = 0;
fs::path TrainingOnServe::data_;

TEST_F(TrainingOnServe, RecipesAreListedBuiltInFirstAndKeptByTheChecker) {
  const std::string mine = "[recipe]\nid = \"my-run\"\nversion = \"2.1 beta\"\n";
  auto kept = recipe(mine);
  ASSERT_EQ(kept.status, 200u) << kept.body;
  EXPECT_EQ(kept.json(),
            Json({{"file", "my-run-2.1beta.toml"}, {"id", "my-run"}, {"version", "2.1 beta"}}));

  auto listed = get("/training/v1/recipes");
  ASSERT_EQ(listed.status, 200u) << listed.body;
  EXPECT_EQ(listed.json(),
            Json({{"recipes",
                   {{{"file", "B.toml"}, {"own", false}, {"text", "built in B.toml"}},
                    {{"file", "a.toml"}, {"own", false}, {"text", "built in a.toml"}},
                    {{"file", "my-run-2.1beta.toml"}, {"own", true}, {"text", mine}}}},
                  {"worker", true}}));

  // The checker's own words, and nothing kept; an id that leads out of the folder is refused.
  auto broken = recipe("[recipe\n");
  EXPECT_EQ(broken.status, 400u);
  EXPECT_NE(broken.error(), "the worker could not read it");
  EXPECT_FALSE(broken.error().empty());
  auto escaping = recipe("[recipe]\nid = \"../../escaped\"\n");
  EXPECT_EQ(escaping.status, 400u);
  EXPECT_EQ(escaping.error(), "the worker could not read it");
  EXPECT_FALSE(fs::exists(data_ / "escaped-1.toml"));
  EXPECT_FALSE(fs::exists(data_ / "training" / "escaped-1.toml"));
  std::vector<std::string> own;
  for (const auto& e : fs::directory_iterator(data_ / "training" / "recipes"))
    own.push_back(e.path().filename().string());
  EXPECT_EQ(own, std::vector<std::string>{"my-run-2.1beta.toml"});

  // 64 KiB exactly goes to the checker; one byte more does not.
  std::string big = "[recipe]\nid = \"big\"\n";
  big.resize(65'536, ' ');
  EXPECT_EQ(recipe(big).json().value("file", ""), "big-1.toml");
  big.push_back(' ');
  EXPECT_EQ(recipe(big).error(), "a recipe is some text, at most 64 KiB");
}

TEST_F(TrainingOnServe, RecipeBodiesAndRefusals) {
  struct Case {
    const char* name;
    std::string body;
    std::string error;
  };
  const Case cases[] = {
      {"text not a string", R"({"text": 5})", "give the recipe's text"},
      {"no text", "{}", "give the recipe's text"},
      {"text twice", R"({"text": "a", "text": "a"})", "give the recipe's text"},
      {"a byte-order mark first", "\xEF\xBB\xBF{\"text\": \"a\"}", "give the recipe's text"},
      {"trailing text", R"({"text": "a"} x)", "give the recipe's text"},
      {"blank", R"({"text": "  \n "})", "a recipe is some text, at most 64 KiB"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto answer = post("/training/v1/recipes", c.body);
    EXPECT_EQ(answer.status, 400u);
    EXPECT_EQ(answer.error(), c.error);
  }
  // An array of the values in field order, and unknown keys skipped, read as the record does.
  scenario({{"recipe", {{{"line", {{"ok", true}, {"id", "arr"}}}}}}});
  EXPECT_EQ(post("/training/v1/recipes", R"(["[recipe]"])").json().value("file", ""), "arr-1.toml");
  EXPECT_EQ(post("/training/v1/recipes", R"({"x": [{}], "text": "t"})").status, 200u);

  EXPECT_EQ(get("/training/v1/recipes", "http://elsewhere.example").status, 403u);

  without_package();
  EXPECT_EQ(get("/training/v1/recipes").json(),
            Json({{"recipes", Json::array()}, {"worker", false}}));
  auto none = recipe("[recipe]\n");
  EXPECT_EQ(none.status, 503u);
  EXPECT_EQ(none.error(), "the training environment is not installed on this computer");
}

TEST_F(TrainingOnServe, TheTokenizerTry) {
  // The name is trimmed before it is measured, and the text is cut to 20,000 characters (not
  // bytes) before it reaches the worker.
  std::string text;
  for (int i = 0; i < 15'000; ++i) text += "é ";
  auto answer = cut("  " + std::string(300, 'm') + "  ", text);
  ASSERT_EQ(answer.status, 200u) << answer.body;
  EXPECT_EQ(answer.json()["model"], std::string(300, 'm'));
  EXPECT_EQ(answer.json()["characters"], 20'000);
  EXPECT_EQ(answer.json()["count"], 10'000);

  auto unknown = cut("nobody/model", "hello");
  EXPECT_EQ(unknown.status, 502u);
  EXPECT_EQ(unknown.error(), "no tokenizer of nobody/model on the hub");

  struct Case {
    const char* name;
    std::string body;
  };
  const Case refused[] = {
      {"a base of 301 bytes", Json{{"base", std::string(301, 'm')}, {"text", "a"}}.dump()},
      {"a base that reads as an option", Json{{"base", "-x"}, {"text", "a"}}.dump()},
      {"a blank base", Json{{"base", "  "}, {"text", "a"}}.dump()},
      {"a blank text", Json{{"base", "m"}, {"text", " \n "}}.dump()},
      {"no text", Json{{"base", "m"}}.dump()},
      {"not JSON", "base=m"},
  };
  for (const auto& c : refused) {
    SCOPED_TRACE(c.name);
    auto no = post("/training/v1/tokens", c.body);
    EXPECT_EQ(no.status, 400u);
    EXPECT_EQ(no.error(), "name the model and give a text");
  }

  // A worker that prints no JSON has not answered.
  scenario({{"tokens", {{{"raw", "loading...\nnot json\n"}}}}});
  auto silent = cut("m", "a");
  EXPECT_EQ(silent.status, 504u);
  EXPECT_EQ(silent.error(), "the alphabet did not answer: the model may still be downloading");

  EXPECT_EQ(post("/training/v1/tokens", Json{{"base", "m"}, {"text", "a"}}.dump(),
                 "http://elsewhere.example")
                .status,
            403u);
  without_package();
  EXPECT_EQ(cut("m", "a").status, 503u);
}

}  // namespace
}  // namespace tavrin

// The recipes and the tokenizer try of a running `serve`, called over loopback as the device's own
// page calls them, with the stand-in worker package as the worker: the built-in recipes listed
// before the person's own, a recipe kept or refused by the real TOML checker, and a text cut by
// the stand-in's tokenizer, refused, or left unanswered.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <filesystem>
#include <fstream>
#include <string>

#include "tavrin/test_support/worker_serve.hpp"

namespace tavrin {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Json = nlohmann::json;

using Answer = test_support::ApiAnswer;

class TrainingOnServe : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    node_ = new test_support::WorkerServe({.name = "Training test"});
    // The package's folder: the stand-in's package linked in, and built-in recipes of its own.
    fs::create_directories(code() / "recipes");
    for (const char* name : {"a.toml", "B.toml", "c.txt", "d.TOML"})
      std::ofstream(code() / "recipes" / name) << "built in " << name;
    ASSERT_TRUE(node_->create());
    ASSERT_TRUE(node_->start());
  }
  static void TearDownTestSuite() {
    delete node_;
    node_ = nullptr;
  }
  void SetUp() override {
    // Each test starts with the package in place, no recipe of its own kept, and the workers
    // doing their own work.
    scenario(Json::object());
    fs::remove_all(data() / "training" / "recipes");
    node_->link_package();
  }

  static fs::path data() { return node_->data(); }
  static fs::path code() { return node_->package(); }
  static void scenario(const Json& by_module) { node_->scenario(by_module); }
  static void without_package() { node_->unlink_package(); }

  static Answer get(const std::string& target, const std::string& origin = {}) {
    return node_->get(target, origin);
  }
  static Answer post(const std::string& target, const std::string& body,
                     const std::string& origin = {}) {
    return node_->post(target, body, origin);
  }
  static Answer recipe(const std::string& text) {
    return post("/training/v1/recipes", Json{{"text", text}}.dump());
  }
  static Answer cut(const std::string& base, const std::string& text) {
    return post("/training/v1/tokens", Json{{"base", base}, {"text", text}}.dump());
  }

  static inline test_support::WorkerServe* node_ = nullptr;
};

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
  EXPECT_FALSE(fs::exists(data() / "escaped-1.toml"));
  EXPECT_FALSE(fs::exists(data() / "training" / "escaped-1.toml"));
  std::vector<std::string> own;
  for (const auto& e : fs::directory_iterator(data() / "training" / "recipes"))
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

// Keeping and listing recipes, with the stand-in's real TOML checker and with checkers that answer
// what a test needs.
#include <gtest/gtest.h>

#include <string>

#include <nlohmann/json.hpp>

#include "tavrin/common/files.hpp"
#include "tavrin/service/page/jobs/route_helpers.hpp"
#include "tavrin/service/page/training/recipes.hpp"
#include "worker_fixture.hpp"

namespace tavrin::service::page::training {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;
using jobs::fixture::WorkerFixture;

struct RecipesTest : WorkerFixture {
  // The names in the recipes folder: what a check left behind.
  std::vector<std::string> kept() {
    std::vector<std::string> names;
    std::error_code ec;
    // With an error code a missing folder gives an empty list and not an exception; a refused
    // recipe may leave no folder at all. The order of the entries is unspecified, hence the sort.
    for (const auto& e : fs::directory_iterator(recipes_folder(data), ec))
      names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
  }
};

TEST_F(RecipesTest, TheRealCheckerKeepsTheTextAsSentOrGivesItsReason) {
  // The leading spaces and the empty last line would be lost if the recipe were parsed and written
  // anew, so they show that the bytes are kept.
  const std::string text = "  [recipe]\nid = \"lora\"\nversion = \"2\"\n\n";
  auto recipe = keep_recipe(data, text);
  ASSERT_TRUE(recipe) << recipe.error().message;
  EXPECT_EQ(recipe->file, "lora-2.toml");
  EXPECT_EQ(read_text_file(recipes_folder(data) / "lora-2.toml", 1 << 20), text);

  auto refused = keep_recipe(data, "[recipe\n");
  ASSERT_FALSE(refused);
  EXPECT_EQ(jobs::refusal_status(refused.error().kind), 400u);
  EXPECT_NE(refused.error().message, kWorkerCouldNotRead) << "the TOML reader's own words";
  EXPECT_EQ(kept(), std::vector<std::string>{"lora-2.toml"});
}

TEST_F(RecipesTest, TheCheckersAnswerNamesTheFile) {
  struct Case {
    const char* name;
    Json answer;       // printed as the checker's whole output; null prints text that is not JSON
    std::string file;  // empty: refused with `message`
    std::string message;
  };
  // The file is id-version.toml: "2.1 beta" loses its space, a missing id becomes "own", and a
  // version that is missing or no string becomes 1. Ids that could leave the folder are refused,
  // not cleaned.
  const Case cases[] = {
      {"a version with a space",
       {{"ok", true}, {"id", "my-run"}, {"version", "2.1 beta"}},
       "my-run-2.1beta.toml",
       ""},
      {"neither id nor version", {{"ok", true}}, "own-1.toml", ""},
      {"a version that is a number", {{"ok", true}, {"id", "r"}, {"version", 3}}, "r-1.toml", ""},
      {"refused", {{"ok", false}, {"error", "no base model"}}, "", "no base model"},
      {"ok that is not a boolean", {{"ok", "yes"}}, "", std::string(kWorkerCouldNotRead)},
      {"not JSON", nullptr, "", std::string(kWorkerCouldNotRead)},
      {"an id leading out",
       {{"ok", true}, {"id", "../../escaped"}},
       "",
       std::string(kWorkerCouldNotRead)},
      {"an id with a back slash",
       {{"ok", true}, {"id", "a\\b"}},
       "",
       std::string(kWorkerCouldNotRead)},
      {"an id with a drive's colon",
       {{"ok", true}, {"id", "c:x"}},
       "",
       std::string(kWorkerCouldNotRead)},
      {"an id with NUL",
       {{"ok", true}, {"id", std::string("a\0b", 3)}},
       "",
       std::string(kWorkerCouldNotRead)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(recipes_folder(data));
    // The raw answer ends in valid JSON, but the line before it spoils the output as a whole.
    scenario({{"recipe",
               {c.answer.is_null() ? Json{{"raw", "warning\n{}"}} : Json{{"line", c.answer}}}}});
    auto recipe = keep_recipe(data, "[recipe]\n");
    if (c.file.empty()) {
      ASSERT_FALSE(recipe);
      EXPECT_EQ(jobs::refusal_status(recipe.error().kind), 400u);
      EXPECT_EQ(recipe.error().message, c.message);
      EXPECT_TRUE(kept().empty()) << "nothing is kept of a refused recipe";
      continue;
    }
    ASSERT_TRUE(recipe) << recipe.error().message;
    EXPECT_EQ(recipe->file, c.file);
    // The id and version come back as the checker gave them, whatever the file is called: the
    // number 3 stays 3 although the file is r-1.toml.
    EXPECT_EQ(recipe->id, c.answer.contains("id") ? Json(c.answer["id"]) : Json(nullptr));
    EXPECT_EQ(recipe->version,
              c.answer.contains("version") ? Json(c.answer["version"]) : Json(nullptr));
    EXPECT_EQ(kept(), std::vector<std::string>{c.file});
  }
  // With the version left out, a followed "../../escaped" would have ended in escaped-1.toml
  // somewhere above the recipes folder.
  EXPECT_FALSE(fs::exists(data / "escaped-1.toml"));
  EXPECT_FALSE(fs::exists(data.parent_path() / "escaped-1.toml"));
}

TEST_F(RecipesTest, WithoutThePackage) {
  ::setenv("TAVRIN_TRAIN", (tmp / "none").c_str(), 1);
  auto recipe = keep_recipe(data, "[recipe]\n");
  ASSERT_FALSE(recipe);
  // 503 and not 400: the checker is missing, and the recipe is not to blame.
  EXPECT_EQ(jobs::refusal_status(recipe.error().kind), 503u);
}

TEST_F(RecipesTest, AFolderIsListedByItsTomlFilesInByteOrder) {
  const fs::path folder = tmp / "recipes";
  // A folder with the right ending must not be listed as a recipe.
  fs::create_directories(folder / "sub.toml");
  for (const char* name : {"a.toml", "B.toml", "c.txt", "d.TOML"})
    test_support::write_all(folder / name, std::string("text of ") + name);
  // The byte 0xff never occurs in UTF-8, and such a file is left out while the rest are listed.
  test_support::write_all(folder / "bad.toml", "\xff");
  // In byte order B (0x42) comes before a (0x61). The ending is matched by case, so d.TOML is
  // missing.
  EXPECT_EQ(list_recipe_files(folder, true),
            Json::parse(R"([{"file":"B.toml","own":true,"text":"text of B.toml"},
                            {"file":"a.toml","own":true,"text":"text of a.toml"}])"));
  EXPECT_EQ(list_recipe_files(tmp / "missing", false), Json::array());
}

}  // namespace
}  // namespace tavrin::service::page::training

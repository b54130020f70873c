// The readers of a training run's folder, on small folders written by the tests.
#include "tavrin/service/page/training/run_folder.hpp"

#include "tavrin/service/page/jobs/job_files.hpp"

#include <gtest/gtest.h>

#include "tavrin/test_support/temp_folder.hpp"

namespace tavrin::service::page::training {
namespace {
namespace fs = std::filesystem;

TEST(RunFolder, TheIdRules) {
  EXPECT_TRUE(jobs::is_plain_id(std::string(64, 'a')));
  EXPECT_FALSE(jobs::is_plain_id(std::string(65, 'a')));
  EXPECT_TRUE(is_valid_run_id("Run-2"));
  // 41 letters would pass as a plain id, so a run's id has a tighter limit of its own.
  EXPECT_FALSE(is_valid_run_id(std::string(41, 'a')));
  for (const std::string_view bad : {"", "a_b", "a.b", "a/b", "..", "é"})
    EXPECT_FALSE(jobs::is_plain_id(bad)) << bad;
}

TEST(RunFolder, TheNewestCheckpointIsTheLastDonesBestElseTheLastSaved) {
  test_support::TempFolder dir;
  const fs::path run = dir.path;
  EXPECT_FALSE(latest_checkpoint(run));
  struct Case {
    std::string_view events;
    std::optional<std::string> want;
  };
  // An older "done" is no fallback: in the third case the last one has no best, and the answer is
  // s.pt and not old.pt. Likewise a last "saved" without a path gives nothing, although s.pt was
  // saved before it.
  const Case cases[] = {
      {"{\"event\":\"saved\",\"path\":\"a.pt\"}\n{\"event\":\"saved\",\"path\":\"b.pt\"}\n",
       "b.pt"},
      {"{\"event\":\"saved\",\"path\":\"a.pt\"}\r\nnot "
       "json\n{\"event\":\"done\",\"best\":{\"path\":"
       "\"best.pt\"}}\r\n",
       "best.pt"},
      // Only the last "done" and the last "saved" are looked at.
      {"{\"event\":\"done\",\"best\":{\"path\":\"old.pt\"}}\n{\"event\":\"saved\",\"path\":\"s."
       "pt\"}\n"
       "{\"event\":\"done\"}\n",
       "s.pt"},
      {"{\"event\":\"saved\",\"path\":\"s.pt\"}\n{\"event\":\"saved\"}\n", std::nullopt},
      {"{\"event\":\"step\",\"path\":\"x.pt\"}\n[1,2]\n", std::nullopt},
  };
  for (const auto& c : cases) {
    test_support::write_all(run / "events.jsonl", c.events);
    EXPECT_EQ(latest_checkpoint(run), c.want) << c.events;
  }
}

TEST(RunFolder, TheRecipesKindIsReadLineByLine) {
  test_support::TempFolder dir;
  const fs::path run = dir.path;
  // No recipe.toml has been written yet: a missing file reads as no kind.
  EXPECT_EQ(recipe_kind(run), "");
  struct Case {
    std::string_view toml;
    std::string_view want;
  };
  // Only lines under [recipe] itself count, not those before it or under [recipe.more], and the
  // first kind there wins over a later one. Double quotes are stripped however many there are, but
  // single quotes and a note after the value stay in the text.
  const Case cases[] = {
      {"[recipe]\nkind = \"detect\"\n", "detect"},
      {"kind = \"stt\"\n[recipe]\r\n  id = \"x\"\n kind=\"\"image\"\" \r\nkind = \"read\"\n",
       "image"},
      {"[recipe.more]\nkind = \"read\"\n", ""},
      {"[recipe]\nkind = 'read' # a note\n", "'read' # a note"},
      {"[other]\nkind = \"read\"\n[recipe]\nname = \"n\"\n", ""},
  };
  for (const auto& c : cases) {
    test_support::write_all(run / "recipe.toml", c.toml);
    EXPECT_EQ(recipe_kind(run), c.want) << c.toml;
  }
}

}  // namespace
}  // namespace tavrin::service::page::training

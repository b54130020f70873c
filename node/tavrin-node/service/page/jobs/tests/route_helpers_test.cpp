// The helpers the job routes share: the "from" of a query, a project's check, a file's SHA-256.
#include "tavrin/service/page/jobs/route_helpers.hpp"

#include <gtest/gtest.h>

#include "tavrin/test_support/temp_folder.hpp"

namespace tavrin::service::page::jobs {
namespace {

TEST(QueryFrom, FirstFromPieceAsAPlainNumber) {
  const struct {
    std::optional<std::string_view> query;
    std::uint64_t from;
  } cases[] = {
      {std::nullopt, 0},
      {"", 0},
      {"from=12", 12},
      {"a=1&from=7&from=9", 7},
      {"from=+5", 5},
      {"from=18446744073709551615", UINT64_MAX},
      {"from=18446744073709551616", 0},
      {"from=-1", 0},
      {"from=", 0},
      {"from=+", 0},
      {"from=1e3", 0},
      {"from=%31", 0},
      {"xfrom=3", 0},
      {"from=x&from=4", 0},  // only the first is looked at
      {"a=1&&from=3", 3},
  };
  for (const auto& c : cases) EXPECT_EQ(query_from(c.query), c.from) << c.query.value_or("(none)");
}

Project good_project() {
  return {"  Mon projet  ", "language", "aim", "base", "", "", "an aim\nover two lines", {}};
}

TEST(CheckProject, FirstBrokenRuleGivesItsMessage) {
  const std::string name_rule = "a project's name is 1 to 80 characters";
  const std::string path_rule = "a path or a name is 400 characters at most";
  const std::string gate_rule =
      "a gate's rule names a test set, above or keep, and a share up to 100 %";
  std::string accented80;
  for (int i = 0; i < 80; ++i) accented80 += "é";
  const Gate gate{"set-1", "above", 10'000};
  const struct {
    const char* what;
    void (*change)(Project&);
    std::optional<std::string> message;
  } cases[] = {
      {"good", [](Project&) {}, std::nullopt},
      {"spaces only", [](Project& p) { p.name = " \u3000 "; }, name_rule},
      {"81 characters", [](Project& p) { p.name = std::string(81, 'n'); }, name_rule},
      {"a control character", [](Project& p) { p.name = "a\u0085b"; }, name_rule},
      {"name before kind",
       [](Project& p) {
         p.name = "";
         p.kind = "x";
       },
       name_rule},
      {"kind's case", [](Project& p) { p.kind = "Language"; }, "no such kind of model"},
      {"step", [](Project& p) { p.step = "done"; }, "no such step"},
      {"base 401", [](Project& p) { p.base = std::string(401, 'b'); }, path_rule},
      {"knowledge with a tab", [](Project& p) { p.knowledge = "k\tk"; }, path_rule},
      {"data 400", [](Project& p) { p.data = std::string(400, 'd'); }, std::nullopt},
      {"aim 2001", [](Project& p) { p.aim = std::string(2'001, 'a'); },
       "an aim is 2 000 characters at most"},
      {"21 rules", [](Project& p) { p.gate.assign(21, {"s", "keep", 0}); },
       "a gate has 20 rules at most"},
      {"20 rules", [](Project& p) { p.gate.assign(20, {"s", "keep", 10'000}); }, std::nullopt},
      {"10 001", [](Project& p) { p.gate = {{"s", "keep", 10'001}}; }, gate_rule},
      {"upper-case set", [](Project& p) { p.gate = {{"Set", "keep", 1}}; }, gate_rule},
      {"41-character set", [](Project& p) { p.gate = {{std::string(41, 's'), "keep", 1}}; },
       gate_rule},
      {"empty set", [](Project& p) { p.gate = {{"", "keep", 1}}; }, gate_rule},
      {"neither above nor keep", [](Project& p) { p.gate = {{"s", "below", 1}}; }, gate_rule},
  };
  for (const auto& c : cases) {
    Project p = good_project();
    p.gate = {gate};
    c.change(p);
    EXPECT_EQ(check_project(p), c.message) << c.what;
  }
  Project p = good_project();
  p.name = accented80;  // 160 bytes, 80 characters
  EXPECT_EQ(check_project(p), std::nullopt);
}

TEST(FileSha256, WholeContentOrNothing) {
  test_support::TempFolder tmp;
  test_support::write_all(tmp / "empty", "");
  EXPECT_EQ(file_sha256_hex(tmp / "empty"),
            "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  // Three whole buffers and one byte more.
  std::string content(3 * 1'048'576 + 1, '\0');
  for (std::size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>(i % 251);
  test_support::write_all(tmp / "big", content);
  EXPECT_EQ(file_sha256_hex(tmp / "big"),
            "fc66cb381d8de4396b685896bfef3b1811ca920b052873bea5227a354fd64f37");
  EXPECT_EQ(file_sha256_hex(tmp / "missing"), std::nullopt);
  EXPECT_EQ(file_sha256_hex(tmp.path), std::nullopt);  // a folder opens but does not read
}

}  // namespace
}  // namespace tavrin::service::page::jobs

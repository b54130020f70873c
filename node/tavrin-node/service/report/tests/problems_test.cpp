// The problems file: the newest lines that parse go into the report, and a delivered report
// removes only the lines it counted.
#include "tavrin/service/report/problems.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "tavrin/test_support/temp_folder.hpp"

namespace tavrin::service::report {
namespace {

namespace fs = std::filesystem;

void append(const fs::path& file, const std::string& text) {
  std::ofstream(file, std::ios::app) << text;
}

std::string contents(const fs::path& file) {
  std::ifstream in(file);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

TEST(ReportProblems, NewestFiftyThatParseThenOnlyLaterLinesSurvive) {
  test_support::TempFolder folder;
  const fs::path file = folder / "problems.jsonl";
  EXPECT_EQ(read_problems(folder.path).lines, 0u);  // no file: nothing to report

  // 80 non-empty lines: every tenth is not JSON; blank lines between do not count.
  for (int i = 0; i < 80; ++i) {
    if (i % 10 == 9)
      append(file, "not json " + std::to_string(i) + "\n");
    else
      append(file, R"({"n":)" + std::to_string(i) + R"(,"at":1})" + "\n");
    if (i % 20 == 0) append(file, "  \n\n");
  }
  const auto read = read_problems(folder.path);
  EXPECT_EQ(read.lines, 80u);
  // Lines 79 down to 30, without the five that are not JSON: 45 values, newest first.
  ASSERT_EQ(read.values.size(), 45u);
  EXPECT_EQ(read.values.front()["n"], 78);
  EXPECT_EQ(read.values.back()["n"], 30);

  append(file, "{\"n\":80}\n");  // written while the report was on its way
  drop_reported_problems(folder.path, read.lines);
  EXPECT_EQ(contents(file), "{\"n\":80}\n");

  drop_reported_problems(folder.path, 1);
  EXPECT_FALSE(fs::exists(file));  // nothing left: the file goes
}

}  // namespace
}  // namespace tavrin::service::report

// The problems file: the newest lines that parse go into the report, and a delivered report
// removes only the lines it counted.
#include "tavrin/service/report/problems.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>

#include "tavrin/common/files.hpp"
#include "tavrin/platform/file.hpp"
#include "tavrin/platform/files.hpp"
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

TEST(ReportProblems, ALineWrittenUnscrubbedIsScrubbedBeforeItIsSent) {
  test_support::TempFolder folder;
  append(
      folder / "problems.jsonl",
      R"({"at":1,"kind":"panic","message":"key tK9vQ2xL7mP4rS8wZ1aB6cD3eF5gH0jN2kM4nX7yU9o in /home/dan/x from 10.0.0.9:1","n":[2]})"
      "\n");
  const auto read = read_problems(folder.path);
  ASSERT_EQ(read.values.size(), 1u);
  EXPECT_EQ(read.values[0].dump(),
            R"({"at":1,"kind":"panic","message":"key [secret] in /home/…/x from [ip]:1","n":[2]})");
}

// The problem hook appends only while no rewrite holds the file: a line written while the delivered
// lines are dropped lands in the rewritten file, not in the one the rewrite replaced.
TEST(ReportProblems, AnAppendWaitsForTheRewriteInProgress) {
  test_support::TempFolder dir;
  const fs::path file = dir.path / "problems.jsonl";
  const fs::path lock_file = dir.path / "problems.jsonl.lock";
  append(file, "{\"n\":1}\n{\"n\":2}\n");
  auto held = platform::File::open(lock_file, platform::FileAccess::ReadWrite,
                                   platform::FileCreation::CreateIfMissing);
  ASSERT_TRUE(held);
  ASSERT_TRUE(held->lock_exclusive());
  std::thread hook(
      [&] { platform::append_to_file_quietly(file.c_str(), "{\"n\":3}\n", lock_file.c_str()); });
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_EQ(contents(file), "{\"n\":1}\n{\"n\":2}\n") << "the append waits for the lock";
  // The rewrite replaces the file whole, as the drop of delivered lines does.
  ASSERT_TRUE(write_file_atomic(file, std::string_view("{\"n\":2}\n")));
  held->close();
  hook.join();
  EXPECT_EQ(contents(file), "{\"n\":2}\n{\"n\":3}\n");

  // The drop takes the same lock and keeps the line written after the count was taken.
  drop_reported_problems(dir.path, 1);
  EXPECT_EQ(contents(file), "{\"n\":3}\n");
}

}  // namespace
}  // namespace tavrin::service::report

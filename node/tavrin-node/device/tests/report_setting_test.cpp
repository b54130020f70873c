// The report setting of the data folder and the problem log's line for a fatal error.
#include "tavrin/device/report_setting.hpp"

#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <thread>

#include "tavrin/common/fatal.hpp"
#include "tavrin/test_support/temp_folder.hpp"

using namespace tavrin::device;
namespace fs = std::filesystem;

TEST(ReportSetting, ReadsOnlyHttpsAddresses) {
  tavrin::test_support::TempFolder folder;
  const fs::path& dir = folder.path;
  ASSERT_TRUE(write_report_setting(dir, std::string("https://c.example/r")));
  EXPECT_EQ(read_report_setting(dir), "https://c.example/r");
  struct Case {
    std::string content;
    std::optional<std::string> read;
  };
  const Case cases[] = {{"  https://a.example  \n\n", "https://a.example"},
                        {"HTTPS://a.example\n", std::nullopt},
                        {"http://a.example\n", std::nullopt},
                        {"", std::nullopt},
                        {"https://\xff\n", std::nullopt}};
  for (const auto& c : cases) {
    std::ofstream(dir / "report-to-centre", std::ios::binary) << c.content;
    EXPECT_EQ(read_report_setting(dir), c.read) << c.content;
  }
  ASSERT_TRUE(write_report_setting(dir, std::nullopt));
  EXPECT_FALSE(fs::exists(dir / "report-to-centre"));
  EXPECT_TRUE(write_report_setting(dir, std::nullopt));
  EXPECT_EQ(read_report_setting(dir), std::nullopt);
}

TEST(ProblemLog, AFatalErrorLeavesOneLine) {
  tavrin::test_support::TempFolder folder;
  const fs::path& dir = folder.path;
  EXPECT_EXIT(
      {
        problem_log(dir, "linux");
        std::thread([] { throw std::runtime_error("engine gone"); }).join();
      },
      ::testing::KilledBySignal(SIGABRT), "engine gone");
  std::ifstream in(dir / "problems.jsonl");
  std::string line, extra;
  ASSERT_TRUE(std::getline(in, line));
  EXPECT_FALSE(std::getline(in, extra));
  auto j = nlohmann::json::parse(line);
  EXPECT_EQ(j["kind"], "panic");
  EXPECT_EQ(j["message"], "engine gone");
  EXPECT_EQ(j["version"], "0.1.0");
  EXPECT_EQ(j["platform"], "linux");
  EXPECT_GT(j["at"].get<long long>(), 1700000000);
}

// A fatal check of the program's own, away from the test's macros so that its line is plain.
constexpr int kGiveUpLine = __LINE__ + 1;
[[noreturn]] void give_up() { tavrin::fatal("the ring lost its head"); }

// The node's own fatal check leaves the text with the place in the source that gave up; an
// exception from elsewhere has no place to give.
TEST(ProblemLog, AFatalCheckSaysWhereItGaveUp) {
  tavrin::test_support::TempFolder folder;
  const fs::path& dir = folder.path;
  const auto last_message = [&] {
    std::ifstream in(dir / "problems.jsonl");
    std::string line, last;
    while (std::getline(in, line)) last = line;
    return nlohmann::json::parse(last)["message"].get<std::string>();
  };
  EXPECT_EXIT(
      {
        problem_log(dir, "linux");
        give_up();
      },
      ::testing::KilledBySignal(SIGABRT), "the ring lost its head");
  EXPECT_EQ(last_message(), "the ring lost its head at " + std::string(__FILE__) + ":" +
                                std::to_string(kGiveUpLine));
  EXPECT_EXIT(
      {
        problem_log(dir, "linux");
        std::thread([] { throw std::runtime_error("engine gone"); }).join();
      },
      ::testing::KilledBySignal(SIGABRT), "engine gone");
  EXPECT_EQ(last_message(), "engine gone");
}

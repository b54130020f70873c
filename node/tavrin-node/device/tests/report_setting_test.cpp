// The report setting of the data folder and the problem log's line for a fatal error.
#include "tavrin/device/report_setting.hpp"

#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <thread>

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

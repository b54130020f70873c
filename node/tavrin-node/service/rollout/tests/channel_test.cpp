// The channel file that the desktop app reads: its fields in their fixed order, its publication
// date, and no file when the platform has none or its installer is not kept whole.
#include <gtest/gtest.h>

#include <limits>

#include "tavrin/common/files.hpp"
#include "tavrin/service/rollout/kept.hpp"
#include "tavrin/service/rollout/serve.hpp"
#include "tavrin/test_support/temp_folder.hpp"

using namespace tavrin;
using namespace tavrin::service::rollout;
namespace cs = tavrin::consensus::state;

TEST(ChannelFile, PublicationDatesRoundDownToTheSecond) {
  // The two extremes show that the range check turns away any input without the rounding
  // overflowing first.
  constexpr auto kEarliestMs = std::numeric_limits<std::int64_t>::min(),
                 kLatestMs = std::numeric_limits<std::int64_t>::max();
  // The pairs around zero tell rounding down from truncation: -1 and -1000 share a second, and
  // -1001 falls into the one before. The pairs at years 0 and 10000 differ by one millisecond
  // across each limit.
  const std::vector<std::pair<std::int64_t, std::string>> cases{
      {0, "1970-01-01T00:00:00Z"},
      {1'999, "1970-01-01T00:00:01Z"},
      {-1, "1969-12-31T23:59:59Z"},
      {-1'000, "1969-12-31T23:59:59Z"},
      {-1'001, "1969-12-31T23:59:58Z"},
      {1'766'016'000'123, "2025-12-18T00:00:00Z"},
      {253'402'300'799'999, "9999-12-31T23:59:59Z"},
      {253'402'300'800'000, ""},
      {-62'167'219'200'000, "0000-01-01T00:00:00Z"},
      {-62'167'219'200'001, ""},
      {kLatestMs, ""},
      {kEarliestMs, ""},
  };
  for (const auto& [ms, text] : cases) EXPECT_EQ(publication_date(ms), text) << ms;
}

TEST(ChannelFile, NamesTheKeptInstallerOfThePlatformInAFixedOrder) {
  test_support::TempFolder data;
  // 64 lowercase digits, the form that an installer's name must have.
  const std::string sha(64, 'b');
  // Offered out of order, with the platform's file second; the first of two for one platform
  // counts.
  const cs::Rollout rollout{
      cs::Offer{"2.0",
                "Faster \"rings\"",
                {cs::File{"windows-x86_64", "a.msi", std::string(64, 'a'), 3, "sa"},
                 cs::File{"linux-x86_64", "b", sha, 4, "sb"},
                 cs::File{"linux-x86_64", "c", std::string(64, 'c'), 4, "sc"}},
                1},
      1'999, false};
  // The three calls differ only in what lies on disk: no file, 3 bytes, then the 4 bytes that the
  // offer states.
  EXPECT_FALSE(channel_file_json(data.path, rollout, "linux-x86_64"));  // not kept yet
  ASSERT_TRUE(write_file_atomic(updates_path(data.path) / sha, std::string_view("abc")));
  EXPECT_FALSE(channel_file_json(data.path, rollout, "linux-x86_64"));  // another length
  // The content does not hash to the name, yet the channel file is expected: at this point the
  // length is compared, not the digest.
  ASSERT_TRUE(write_file_atomic(updates_path(data.path) / sha, std::string_view("abcd")));
  auto file = channel_file_json(data.path, rollout, "linux-x86_64");
  ASSERT_TRUE(file);
  // The whole text is compared, so the order of keys, the missing spaces and the escaped quotes
  // all count. "sb" shows that the first Linux entry won over "sc", and 1,999 ms appears as second
  // 1.
  EXPECT_EQ(
      std::string(file->begin(), file->end()),
      R"({"notes":"Faster \"rings\"","pub_date":"1970-01-01T00:00:01Z","signature":"sb","url":"/updates/)" +
          sha + R"(","version":"2.0"})");
  // No entry names this platform.
  EXPECT_FALSE(channel_file_json(data.path, rollout, "linux-aarch64"));
  // Platform names are compared with their case.
  EXPECT_FALSE(channel_file_json(data.path, rollout, "Linux-x86_64"));
}

TEST(ChannelFile, OnlyInstallerNamesBecomePaths) {
  test_support::TempFolder data;
  // This file lies beside the "updates" folder and has the offered length of 4, so "../x" would
  // find it if the name were joined to the path unchecked.
  ASSERT_TRUE(write_file_atomic(data / "x", std::string_view("abcd")));
  // The folder must exist for "../x" to resolve on disk; otherwise the lookup could fail for that
  // reason and not because of the name.
  std::filesystem::create_directories(updates_path(data.path));
  EXPECT_FALSE(installer_is_kept(data.path, cs::File{"t", "n", "../x", 4, ""}));
  // Uppercase digits are no installer name here, although a request stream may carry them.
  EXPECT_FALSE(installer_is_kept(data.path, cs::File{"t", "n", std::string(64, 'A'), 4, ""}));
  EXPECT_FALSE(installer_is_kept(data.path, cs::File{"t", "n", std::string(63, 'a'), 4, ""}));
}

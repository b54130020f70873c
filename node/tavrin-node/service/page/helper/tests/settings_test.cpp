// The helper's settings files and its month's use, read as the routes read them, and the bodies of
// its routes.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>

#include <nlohmann/json.hpp>

#include "tavrin/common/json_body.hpp"
#include "tavrin/service/page/helper/bodies.hpp"
#include "tavrin/service/page/helper/settings.hpp"
#include "tavrin/test_support/temp_folder.hpp"

namespace tavrin::service::page::helper {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono;

// Writes settings files into a temporary folder and reads them back through the helper's own
// readers, then gives JSON texts to the body reader. Each test pairs good input with damaged
// input, to fix what falls back to a default, what is skipped and what is refused. `data` is built
// from `tmp` and so must be declared after it, and `put` makes the helper's folder on first use.
struct Settings : ::testing::Test {
  test_support::TempFolder tmp;
  fs::path data = tmp / "data";
  void put(const char* name, const std::string& text) {
    fs::create_directories(helper_folder(data));
    test_support::write_all(helper_folder(data) / name, text);
  }
};

TEST_F(Settings, ModeAndLimitFiles) {
  // Nothing has been put yet, so even the folder is missing and both readers give their defaults.
  EXPECT_EQ(read_mode(data), "ask");
  EXPECT_EQ(read_limit(data), 0u);
  struct ModeCase {
    const char* text;
    const char* mode;
  };
  // White space around the word is dropped, but case counts, and an unknown or empty word reads as
  // "ask".
  for (const auto& c : {ModeCase{" \n advise\n\n", "advise"}, ModeCase{"Advise", "ask"},
                        ModeCase{"act", "ask"}, ModeCase{"", "ask"}}) {
    put("mode", c.text);
    EXPECT_EQ(read_mode(data), c.mode) << c.text;
  }
  struct LimitCase {
    const char* text;
    std::uint64_t limit;
  };
  // One leading "+" is allowed. The largest 64-bit number is kept, and one more reads as 0 instead
  // of wrapping round or stopping at the top.
  for (const auto& c : {LimitCase{"1000\n", 1000}, LimitCase{"+7", 7}, LimitCase{"-5", 0},
                        LimitCase{"12a", 0}, LimitCase{"+", 0}, LimitCase{"1 2", 0},
                        LimitCase{"18446744073709551615", 18446744073709551615ull},
                        LimitCase{"18446744073709551616", 0}}) {
    put("limit", c.text);
    EXPECT_EQ(read_limit(data), c.limit) << c.text;
  }
}

TEST_F(Settings, TheMonthsUseCountsFromItsFirstMillisecond) {
  // 2026-03-01T00:00:00.000Z and the millisecond before it.
  const std::int64_t march =
      duration_cast<milliseconds>(sys_days{year{2026} / month{3} / day{1}}.time_since_epoch())
          .count();
  EXPECT_EQ(month_start_ms(march), march);
  EXPECT_EQ(month_start_ms(march + 86'400'000LL * 20 + 5), march);
  // The millisecond before March lies in February, which has 28 days in 2026, so its month starts
  // 28 days before March and passes the bound of 27.
  EXPECT_LT(month_start_ms(march - 1), march - 86'400'000LL * 27);
  std::string log;
  auto line = [&](const nlohmann::json& record) { log += record.dump() + "\n"; };
  line({{"at", march - 1}, {"input", 1000}, {"output", 1000}});
  line({{"at", march}, {"input", 10}, {"output", 5}});
  // A failed question still counts its 3 input tokens, while the negative output adds nothing.
  line({{"at", march + 1}, {"failed", true}, {"input", 3}, {"output", -4}});
  // Neither a number in quotes nor a fraction counts.
  line({{"at", march + 2}, {"input", "7"}, {"output", 2.5}});
  line({{"input", 100}, {"output", 100}});
  line({{"at", march + 3}, {"input", nullptr}, {"output", nullptr}});
  // A broken line and an empty one are skipped, and the line after them is still read.
  log += "{broken\n\n";
  line({{"at", march + 4}, {"input", 1}, {"output", 1}});
  put("usage.jsonl", log);
  // 15 from the first millisecond, 3 from the failed question and 2 from the last line; the record
  // without a time adds nothing.
  EXPECT_EQ(tokens_this_month(data, march + 10), 10u + 5u + 3u + 2u);
  // Asked in February, the sum takes in the 2000 of that month and also the 20 of March: records
  // later than the given time are not left out.
  EXPECT_EQ(tokens_this_month(data, march - 1), 2000u + 20u);
}

TEST(Bodies, TheRecordsOfTheHelpersRoutes) {
  EXPECT_EQ(json::read_body<NewKey>(R"({"key": "k", "other": [1, {}]})", kNewKey)->key, "k");
  // A record may also come as an array, its values in the order of the fields.
  EXPECT_EQ(json::read_body<NewKey>(R"(["k"])", kNewKey)->key, "k");
  for (const char* bad : {R"({"key": null})", R"({"key": "a", "key": "a"})", R"({"key": "a"} x)",
                          R"(["a", "b"])", "", "\"k\"", R"({})"})
    EXPECT_FALSE(json::read_body<NewKey>(bad, kNewKey)) << bad;
  EXPECT_EQ(json::read_body<Limit>(R"({"tokens": 18446744073709551615})", kLimit)->tokens,
            18446744073709551615ull);
  // Only plain whole digits pass: 1e3 is refused although its value is whole.
  for (const char* bad : {R"({"tokens": -5})", R"({"tokens": 1.5})", R"({"tokens": 1e3})",
                          R"({"tokens": 18446744073709551616})"})
    EXPECT_FALSE(json::read_body<Limit>(bad, kLimit)) << bad;
  // Fields left out at the end of the array take their defaults.
  const auto ran = json::read_body<Ran>(R"(["ls"])", kRan);
  ASSERT_TRUE(ran);
  EXPECT_EQ(ran->risk, "");
  EXPECT_FALSE(ran->edited);
  EXPECT_FALSE(json::read_body<Ran>(R"({"command": "ls", "edited": "true"})", kRan));
  // Null is not the same as missing: "risk" may be left out but not be null.
  EXPECT_FALSE(json::read_body<Ran>(R"({"command": "ls", "risk": null})", kRan));
  EXPECT_FALSE(json::read_body<Mode>(R"({"mode": 1})", kMode));
  // The body reader accepts a name alone; it is `add_tool_server` that refuses when command and
  // address are both empty.
  const auto added = json::read_body<Added>(R"({"name": "n"})", kAdded);
  ASSERT_TRUE(added);
  EXPECT_EQ(added->command, "");
  EXPECT_EQ(added->url, "");
  const auto level = json::read_body<Level>(R"({"on": false})", kLevel);
  ASSERT_TRUE(level);
  EXPECT_EQ(level->tool, "");
  // "on" has no default, so a request that does not say which way to switch is refused.
  EXPECT_FALSE(json::read_body<Level>(R"({"tool": "t"})", kLevel));
  EXPECT_FALSE(json::read_body<Level>(R"(["t"])", kLevel));
}

}  // namespace
}  // namespace tavrin::service::page::helper

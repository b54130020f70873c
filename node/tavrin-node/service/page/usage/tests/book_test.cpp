// The usage book: its fold across a local midnight, its file, an older book's keys, and the
// summary, CSV and day count that the routes give.
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <fstream>

#include "tavrin/common/files.hpp"
#include "tavrin/service/page/usage/book.hpp"
#include "tavrin/service/page/usage/routes.hpp"
#include "tavrin/test_support/temp_folder.hpp"

namespace tavrin::service::page::usage {
namespace {

// The two keys have the length of a real key hash, as in the older-book test below, and sort a
// before b, which fixes their order in the expected texts.
const std::string kKey(64, 'a');
const std::string kOther(64, 'b');
constexpr std::int64_t kBeforeMidnight = 1'772'398'799'900;  // 23:59:59.900 at UTC+3

// An empty `key` stands for a request that came without one; the book then keeps an empty string
// in the key's place.
api::RequestRecord record(std::int64_t at, std::optional<std::string> key, std::uint16_t status,
                          std::uint32_t in, std::uint32_t out, std::string path = "/v1/chat") {
  api::RequestRecord r;
  r.at_ms = at;
  r.endpoint = std::move(path);
  r.key_hash = std::move(key);
  r.status = status;
  r.tokens_in = in;
  r.tokens_out = out;
  // Every record has the same duration, so it appears as the 5 in each expected "last_seen" mark,
  // which joins path, key, duration and the two token counts. Status and model are not part of a
  // mark.
  r.ms = 5;
  return r;
}

// Days are cut by local time, so each test runs in a fixed zone and the process's own zone is put
// back afterwards.
class DailyUsage : public ::testing::Test {
 protected:
  void SetUp() override {
    // Copied before setenv, which may invalidate the pointer from getenv. The optional keeps an
    // unset TZ apart from one set to an empty string.
    if (const char* tz = std::getenv("TZ")) old_tz_ = tz;
    // POSIX counts the offset westward, so "XYZ-3" is UTC+3. It names no daylight saving, so every
    // local day has 24 hours.
    setenv("TZ", "XYZ-3", 1);
    // Makes the C library take up the changed variable; localtime_r, for one, need not look at it
    // again by itself.
    tzset();
  }
  void TearDown() override {
    if (old_tz_)
      setenv("TZ", old_tz_->c_str(), 1);
    else
      unsetenv("TZ");
    tzset();
  }
  std::optional<std::string> old_tz_;
};

TEST_F(DailyUsage, FoldsRequestsByLocalDayKeyAndModelOnce) {
  Book book;
  const std::vector<api::RequestRecord> first{
      record(kBeforeMidnight, kKey, 200, 10, 20),
      record(kBeforeMidnight + 200, kKey, 400, 1, 0),  // the next local day; 400 is an error
      record(kBeforeMidnight + 200, std::nullopt, 399, 2, 3),  // same millisecond, no key
      record(kBeforeMidnight + 200, std::nullopt, 399, 2, 3),  // the same mark counts once
  };
  // Four records give three: the last repeats the mark of the one before it. Status 399 and 400
  // sit on either side of the error limit.
  EXPECT_EQ(fold_requests(book, first, "tiny \u00b7 Q8_0"), 3u);
  // Folded again, nothing is new, also at last_at; a new mark at last_at is.
  EXPECT_EQ(fold_requests(book, first, "other"), 0u);
  EXPECT_EQ(fold_requests(book, {record(kBeforeMidnight + 200, kOther, 0, 7, 0)}, ""), 1u);
  const std::string text = usage_book_text(book);
  // A tally's key is hash, tab, model. The tab sorts below letters, so the keyless entry leads its
  // day, while '|' sorts above them, so the keyless mark comes last. "last_seen" holds only the
  // marks at "last_at"; the request 200 ms earlier has none.
  EXPECT_EQ(
      text,
      R"({"days":{"2026-03-01":{")" + kKey +
          R"(\ttiny · Q8_0":{"requests":1,"errors":0,"tokens_in":10,"tokens_out":20}},)"
          R"("2026-03-02":{"\ttiny · Q8_0":{"requests":1,"errors":0,"tokens_in":2,"tokens_out":3},")" +
          kKey + R"(\ttiny · Q8_0":{"requests":1,"errors":1,"tokens_in":1,"tokens_out":0},")" +
          kOther +
          R"(\t":{"requests":1,"errors":0,"tokens_in":7,"tokens_out":0}}},)"
          R"("last_at":1772398800100,"last_seen":["/v1/chat|)" +
          kKey + R"(|5|1|0","/v1/chat|)" + kOther + R"(|5|7|0","/v1/chat||5|2|3"]})");

  // The file reads back as the same book.
  test_support::TempFolder tmp;
  ASSERT_TRUE(write_file_atomic(usage_book_path(tmp.path), text));
  EXPECT_EQ(read_usage_book(tmp.path), book);

  // The summary of the two days and the day before them, and the CSV.
  const std::vector<std::string> range{"2026-02-28", "2026-03-01", "2026-03-02"};
  // A day without entries still gets a zero tally, and "since" is the first day that has entries,
  // not the start of the range. Tallies add up across days and keys: the named model's tokens in
  // are 10 + 1 + 2 = 13. Names are not in alphabetical order, where the empty one would lead.
  EXPECT_EQ(
      usage_summary(book, range).dump(),
      R"({"days":[{"day":"2026-02-28","tally":{"errors":0,"requests":0,"tokensIn":0,"tokensOut":0}},)"
      R"({"day":"2026-03-01","tally":{"errors":0,"requests":1,"tokensIn":10,"tokensOut":20}},)"
      R"({"day":"2026-03-02","tally":{"errors":1,"requests":3,"tokensIn":10,"tokensOut":3}}],)"
      R"("keys":[{"name":")" +
          kKey +
          R"(","tally":{"errors":1,"requests":2,"tokensIn":11,"tokensOut":20}},)"
          R"({"name":")" +
          kOther +
          R"(","tally":{"errors":0,"requests":1,"tokensIn":7,"tokensOut":0}},)"
          R"({"name":"","tally":{"errors":0,"requests":1,"tokensIn":2,"tokensOut":3}}],)"
          R"("models":[{"name":"tiny · Q8_0","tally":{"errors":1,"requests":3,"tokensIn":13,"tokensOut":23}},)"
          R"({"name":"","tally":{"errors":0,"requests":1,"tokensIn":7,"tokensOut":0}}],)"
          R"("since":"2026-03-01"})");
  EXPECT_EQ(usage_csv(book, {"2026-03-02"}),
            "day,key,model,requests,errors,tokens_in,tokens_out\n"
            "2026-03-02,\"\",\"tiny · Q8_0\",1,0,2,3\n"
            "2026-03-02,\"" +
                kKey +
                "\",\"tiny · Q8_0\",1,1,1,0\n"
                "2026-03-02,\"" +
                kOther + "\",\"\",1,0,7,0\n");
}

TEST_F(DailyUsage, KeepsFourHundredDays) {
  Book book;
  std::vector<api::RequestRecord> records;
  // The product needs 64 bits: from i = 25 on, the milliseconds no longer fit a 32-bit int.
  for (int i = 0; i < 401; ++i)
    records.push_back(record(kBeforeMidnight + std::int64_t{i} * 86'400'000, kKey, 200, 1, 1));
  // All 401 records count as folded, although the oldest day is then dropped to keep 400.
  EXPECT_EQ(fold_requests(book, records, "m"), 401u);
  EXPECT_EQ(book.days.size(), 400u);
  EXPECT_EQ(book.days.begin()->first, "2026-03-02");
}

TEST_F(DailyUsage, ADamagedBookReadsAsEmptyAndAnOlderOneLosesItsKeys) {
  test_support::TempFolder tmp;
  EXPECT_EQ(read_usage_book(tmp.path), Book{});
  // One bad part empties the whole book: a missing "last_seen", a tally without all its fields, or
  // a "last_at" that is negative and fractional.
  for (const char* damaged : {"", "not json", "[]", R"({"days":{},"last_at":0})",
                              R"({"days":{"d":{"k":{"requests":1}}},"last_at":0,"last_seen":[]})",
                              R"({"days":{},"last_at":-1.5,"last_seen":[]})"}) {
    ASSERT_TRUE(write_file_atomic(usage_book_path(tmp.path), std::string_view(damaged)));
    EXPECT_EQ(read_usage_book(tmp.path), Book{}) << damaged;
  }
  // A book whose entries name a key itself: the key becomes its hash, and the tallies of the key
  // and of its hash add up.
  const std::string hash = "29c06e1a0a1271fd98810c69432a71c207b829bd240c772af70877204abef0fe";
  const std::string older =
      R"({"days":{"2026-03-01":{"tv-old-key\tm":{"requests":1,"errors":0,"tokens_in":1,"tokens_out":1},")" +
      hash +
      R"(\tm":{"requests":2,"errors":1,"tokens_in":0,"tokens_out":0}}},)"
      R"("last_at":5,"last_seen":["/v1/chat|tv-old-key|5|1|1"]})";
  ASSERT_TRUE(write_file_atomic(usage_book_path(tmp.path), older));
  const Book book = read_usage_book(tmp.path);
  // Requests 1 + 2, errors 0 + 1, and tokens 1 + 0 each way.
  EXPECT_EQ(book.days.at("2026-03-01"), (DayMap{{hash + "\tm", Tally{3, 1, 1, 1}}}));
  // The mark is rewritten too, so that the same request, now carrying the hash, is still
  // recognised at "last_at".
  EXPECT_EQ(book.last_seen, (std::set<std::string>{"/v1/chat|" + hash + "|5|1|1"}));
  EXPECT_EQ(usage_book_text(book).find("tv-old-key"), std::string::npos);
}

TEST(UsageDays, ReadsTheFirstDaysPiece) {
  // A number is held within 1 to 400, but text that does not read as one gives 30: "-3" is not
  // raised to 1, nor the overflowing number cut to 400. The first piece named exactly "days"
  // decides, and an escaped '=' is not decoded.
  const std::vector<std::pair<std::optional<std::string_view>, std::uint64_t>> cases{
      {std::nullopt, 30}, {"days=", 30},
      {"days=abc", 30},   {"days=-3", 30},
      {"days=+", 30},     {"days=0", 1},
      {"days=7", 7},      {"days=+7", 7},
      {"days=401", 400},  {"days=99999999999999999999", 30},
      {"x=1&days=5", 5},  {"days=5&days=9", 5},
      {"mydays=5", 30},   {"days%3D5", 30},
      {"days=400", 400}};
  for (const auto& [query, days] : cases)
    EXPECT_EQ(days_query(query), days) << query.value_or("(none)");
}

// Three days count today itself, and the range runs oldest first across the end of a 28-day
// February.
TEST(UsageDays, RangeEndsWithToday) {
  std::tm today{};
  today.tm_year = 2026 - 1900;
  // Months count from 0 in std::tm, so 2 is March.
  today.tm_mon = 2;
  today.tm_mday = 1;
  EXPECT_EQ(day_range(today, 3),
            (std::vector<std::string>{"2026-02-27", "2026-02-28", "2026-03-01"}));
}

}  // namespace
}  // namespace tavrin::service::page::usage

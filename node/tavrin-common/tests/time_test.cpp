// The one time base: Unix milliseconds, clamped, and day numbers rounded down.
#include <gtest/gtest.h>

#include "tavrin/common/time.hpp"

using namespace tavrin;
using namespace std::chrono;

TEST(TimeBase, ClampsAndDays) {
  EXPECT_EQ(unix_ms_of(system_clock::time_point(seconds(-86400 * 365))), 0);
  EXPECT_EQ(unix_ms_of(system_clock::time_point(milliseconds(1999))), 1999);
  EXPECT_EQ(unix_ms_of(system_clock::time_point(nanoseconds(1'999'999'999))), 1999);
  EXPECT_GT(now_unix_ms(), 1'600'000'000'000);
  EXPECT_EQ(day_number(-1), -1);
  EXPECT_EQ(day_number(0), 0);
  EXPECT_EQ(day_number(86'400'000), 1);
  EXPECT_EQ(day_number(-86'400'000), -1);
}

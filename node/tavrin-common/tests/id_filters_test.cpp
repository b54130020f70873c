// The filters of node ids.
#include <gtest/gtest.h>

#include "tavrin/common/id_filters.hpp"

using namespace tavrin;
using namespace std::chrono;

TEST(IdFilters, QuietOutsideAndNeither) {
  auto now = steady_clock::now();
  std::map<int, steady_clock::time_point> seen = {{1, now - seconds(15)}, {2, now - seconds(16)}};
  EXPECT_FALSE(quiet_for_15_s(seen, 1, now));
  EXPECT_TRUE(quiet_for_15_s(seen, 2, now));
  EXPECT_TRUE(quiet_for_15_s(seen, 3, now));
  EXPECT_TRUE(none_of_two(1, 2, std::optional<int>(3)));
  EXPECT_FALSE(none_of_two(3, 2, std::optional<int>(3)));
  EXPECT_TRUE(not_in_set(std::set<int>{1}, 2));
}

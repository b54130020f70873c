// Socket-address texts, and the filters of node ids.
#include <gtest/gtest.h>

#include "tavrin/common/id_filters.hpp"
#include "tavrin/common/socket_address.hpp"

using namespace tavrin;
using namespace std::chrono;

TEST(SocketAddress, ReadsBothFamiliesAndRefusesTheRest) {
  EXPECT_EQ(parse_socket_address("10.0.0.1:7700"), (SocketAddress{"10.0.0.1", false, 7700}));
  EXPECT_EQ(parse_socket_address("[::1]:80"), (SocketAddress{"::1", true, 80}));
  for (const char* bad : {"10.0.0.1", "host:80", "1.2.3.4:65536", "::1:80", "[::1]80", "[1.2.3.4]:80", "1.2.3.4:",
                          "1.2.3.4:+80"}) {
    auto r = parse_socket_address(bad);
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(r.error().message, "invalid socket address syntax") << bad;
    EXPECT_TRUE(r.error().is(ErrorKind::Invalid)) << bad;
  }
  EXPECT_FALSE(is_specified_address(*parse_socket_address("0.0.0.0:1")));
  EXPECT_FALSE(is_specified_address(*parse_socket_address("[::]:1")));
  EXPECT_TRUE(is_specified_address(*parse_socket_address("127.0.0.1:1")));
}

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

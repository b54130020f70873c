// The one reader of socket-address texts, in both its forms.
#include <gtest/gtest.h>

#include "tavrin/types/socket_address.hpp"

using namespace tavrin;

TEST(SocketAddress, ReadsBothFamiliesAndRefusesTheRest) {
  auto v4 = parse_socket_address("10.0.0.1:7700");
  ASSERT_TRUE(v4);
  EXPECT_FALSE(v4->v6);
  EXPECT_EQ(v4->address_text(), "10.0.0.1");
  EXPECT_EQ(v4->port, 7700);
  EXPECT_EQ(parse_socket_address("[::1]:80")->text(), "[::1]:80");
  // Without brackets the last colon splits the text, so "::1:80" leaves "::1", which is no IPv4
  // address; brackets in turn admit only IPv6. "007700" has six digits where the plain form takes
  // five.
  for (const char* bad :
       {"10.0.0.1", "host:80", "1.2.3.4:65536", "::1:80", "[::1]80", "[1.2.3.4]:80",
        "1.2.3.4:", "1.2.3.4:+80", "[fe80::1%2]:7700", "1.2.3.4:007700"}) {
    auto r = parse_socket_address(bad);
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(r.error().message, "invalid socket address syntax") << bad;
    EXPECT_TRUE(r.error().is(ErrorKind::Invalid)) << bad;
  }
  // The port plays no part: an all-zero address is unspecified even with port 1.
  EXPECT_FALSE(parse_socket_address("0.0.0.0:1")->is_specified());
  EXPECT_FALSE(parse_socket_address("[::]:1")->is_specified());
  EXPECT_TRUE(parse_socket_address("127.0.0.1:1")->is_specified());
}

TEST(SocketAddress, CommandLineFormTakesZoneAndPaddedPort) {
  constexpr auto cl = SocketAddressForm::CommandLine;
  EXPECT_EQ(parse_socket_address("[fe80::1%2]:7700", cl)->text(), "[fe80::1%2]:7700");
  EXPECT_EQ(parse_socket_address("1.2.3.4:007700", cl)->port, 7700);
  // A zone must be decimal, and the padded port here has eleven digits, one over this form's limit
  // of ten.
  for (const char* bad : {"[fe80::1%x]:7700", "1.2.3.4:00000007700", "[::1]:7600x"})
    EXPECT_FALSE(parse_socket_address(bad, cl)) << bad;
}

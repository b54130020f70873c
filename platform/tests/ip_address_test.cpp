// Numeric IP addresses: the two families, and nothing else.
#include <gtest/gtest.h>

#include "tavrin/platform/ip_address.hpp"

using namespace tavrin::platform;

// Checks numeric_ip_family against a table of texts: a bare IPv4 or IPv6 address gives its family,
// while a prefix length, a zone suffix, a host name or empty text gives none.
TEST(IpAddress, OnlyNumericAddresses) {
  struct Case {
    const char* text;
    std::optional<IpFamily> family;
  } cases[] = {
      {"10.0.0.1", IpFamily::V4},   {"::1", IpFamily::V6},          {"fe80::1", IpFamily::V6},
      {"10.0.0.0/8", std::nullopt}, {"fe80::1%eth0", std::nullopt}, {"localhost", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(numeric_ip_family(c.text), c.family) << c.text;
}

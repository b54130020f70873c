// The value readers: hours, addresses, integers and the API key.
#include <gtest/gtest.h>

#include <cstdlib>

#include "tavrin/cli/values.hpp"

using namespace tavrin::cli;

// Calls the readers directly, without a command line, and checks exact messages as well as values.
// Hours run through a table, while integers are tried at the edges of 32 and 64 bits. The key test
// changes TAVRIN_API_KEY for the whole process, so its steps depend on their order, and it clears
// the variable at the end.
TEST(Values, HoursWindows) {
  struct Case {
    const char* text;
    std::uint32_t start, end;
    const char* error;  // nullptr when it reads
  };
  // 19:00 is 19 * 60 = 1140. The two overflow rows fail at different steps: 99999999999 does not
  // fit 32 bits as an hour, while 71582789 does, but times 60 it is 4294967340.
  const Case cases[] = {
      {"19:00-08:00", 1140, 480, nullptr},
      {" 08:00 - 12:30 ", 480, 750, nullptr},
      {"8:5-9:0", 485, 540, nullptr},
      {"25:00-26:00", 1500, 1560, nullptr},
      {"+8:00-9:00", 480, 540, nullptr},
      {"0800-1200", 0, 0, "a time is HH:MM"},
      {"08:00-", 0, 0, "a time is HH:MM"},
      {"08:00", 0, 0, "hours are HH:MM-HH:MM"},
      {"08:00-9:", 0, 0, "cannot parse integer from empty string"},
      {"08:00-:30", 0, 0, "cannot parse integer from empty string"},
      {"08:00-12:00-13:00", 0, 0, "invalid digit found in string"},
      {"8 :00-9:00", 0, 0, "invalid digit found in string"},
      {"99999999999:00-1:00", 0, 0, "number too large to fit in target type"},
      // Hours whose minute count would pass 32 bits are refused rather than wrapped.
      {"71582789:00-1:00", 0, 0, "number too large to fit in target type"},
      {"71582788:15-1:00", 4294967280u + 15, 60, nullptr},
  };
  for (const auto& c : cases) {
    auto w = parse_hours_window(c.text);
    if (c.error == nullptr) {
      // Stops the test before the lines below dereference a failed result.
      ASSERT_TRUE(w) << c.text << ": " << w.error().message;
      EXPECT_EQ(w->start_minute, c.start) << c.text;
      EXPECT_EQ(w->end_minute, c.end) << c.text;
      EXPECT_EQ(w->weekdays, 0u);
    } else {
      ASSERT_FALSE(w) << c.text;
      EXPECT_EQ(w.error().message, c.error) << c.text;
    }
  }
}

TEST(Values, SocketAddressesAndIntegers) {
  EXPECT_EQ(parse_socket_address("[::1]:7600")->text(), "[::1]:7600");
  EXPECT_EQ(parse_socket_address("[fe80::1%2]:7700")->text(), "[fe80::1%2]:7700");
  // Ports are stricter than the integer readers: "+5" is refused here although parse_u32 takes a
  // plus. 65536 is one past the largest port.
  for (const char* bad : {"localhost:7600", "127.0.0.1", "127.0.0.1:", "127.0.0.1:65536",
                          "::1:7600", "[::1]", "01.2.3.4:5", "1.2.3.4:+5", "[::1]:7600x"})
    EXPECT_FALSE(parse_socket_address(bad)) << bad;
  EXPECT_EQ(*parse_u32("4294967295"), 4294967295u);
  EXPECT_EQ(parse_u32("4294967296").error().message, "number too large to fit in target type");
  EXPECT_EQ(*parse_u64("4294967296"), 4294967296ull);
  EXPECT_EQ(parse_u64("18446744073709551616").error().message,
            "number too large to fit in target type");
  EXPECT_EQ(parse_u64("-1").error().message, "invalid digit found in string");
  EXPECT_EQ(parse_u64("+").error().message, "invalid digit found in string");
  EXPECT_EQ(parse_u64("").error().message, "cannot parse integer from empty string");
  // The common window reader words its errors differently from parse_ring_window, so both are
  // checked.
  EXPECT_EQ(tavrin::parse_layer_window("40").error().message, "40 is not a window such as 0:40");
  EXPECT_EQ(tavrin::parse_layer_window("0:x").error().message, "x is not a layer");
  EXPECT_EQ(parse_ring_window("5:5").error().message, "the window 5:5 is empty");
  EXPECT_EQ(parse_ring_window("a:5").error().message, "bad layer a");
  EXPECT_EQ(parse_ring_window("05").error().message, "expected begin:end, got 05");
  // An all-zero key is no valid public key.
  EXPECT_FALSE(parse_node_id(std::string(64, '0')));
}

TEST(Values, ApiKeyFromEnvironment) {
  ::unsetenv("TAVRIN_API_KEY");
  // Loopback in every form, the IPv4 one mapped into IPv6 too: only this computer reaches it.
  for (const char* ok :
       {"127.0.0.1:7600", "127.1.2.3:7600", "[::1]:7600", "[::ffff:127.0.0.1]:7600"}) {
    auto k = api_key_from_env(*parse_socket_address(ok));
    ASSERT_TRUE(k) << ok;
    // The outer result succeeded and the inner optional is empty, meaning that no key is needed.
    EXPECT_FALSE(*k);
  }
  auto refused = api_key_from_env(*parse_socket_address("0.0.0.0:7600"));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message,
            "the control API on 0.0.0.0:7600 would let other devices run models and change the "
            "cluster: set "
            "TAVRIN_API_KEY, which they must then give");
  EXPECT_FALSE(api_key_from_env(*parse_socket_address("192.168.1.5:7600")));
  EXPECT_NE(api_key_from_env(*parse_socket_address("[fd00::1]:7600"))
                .error()
                .message.find("[fd00::1]:7600"),
            std::string::npos);
  // A mapped address is judged by the IPv4 address inside it, and this one is not loopback.
  EXPECT_FALSE(api_key_from_env(*parse_socket_address("[::ffff:192.168.1.5]:7600")));
  ::setenv("TAVRIN_API_KEY", "", 1);
  // Set but empty counts the same as unset.
  EXPECT_FALSE(api_key_from_env(*parse_socket_address("0.0.0.0:7600")));
  ::setenv("TAVRIN_API_KEY", " ", 1);
  // The first star opens the result and the second the optional. A single space is a key and is
  // not trimmed.
  EXPECT_EQ(**api_key_from_env(*parse_socket_address("0.0.0.0:7600")), " ");
  ::unsetenv("TAVRIN_API_KEY");
}

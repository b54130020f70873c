// The link kind of local addresses from a table of interface facts, the probe size rule and the
// prober's times.
#include <gtest/gtest.h>

#include "tavrin/service/links/link_kind.hpp"
#include "tavrin/service/links/links.hpp"

namespace tavrin::service::links {
namespace {

using namespace std::chrono_literals;
namespace ip = boost::asio::ip;

// The name rules run first, and the interface type decides only when none of them matches. So
// "usb-wifi" is USB although its type 71 alone gives Wi-Fi, and "utun3" with the same type stays
// unspecified.
TEST(LinkKind, InterfaceNameRulesComeBeforeTheType) {
  struct Case {
    std::string_view name;
    std::uint32_t type;
    v1::LinkKind kind;
  };
  // Names are compared in lower case: "vEthernet (WSL)" becomes "vethernet (wsl)", which starts
  // with "veth" and so counts as virtual despite type 6. "lo" and "ppp0" match no name rule, and
  // their types fall to the default.
  const Case cases[] = {
      {"vEthernet (WSL)", 6, v1::LINK_KIND_UNSPECIFIED},
      {"docker0", 6, v1::LINK_KIND_UNSPECIFIED},
      {"br-1a2b", 6, v1::LINK_KIND_UNSPECIFIED},
      {"utun3", 71, v1::LINK_KIND_UNSPECIFIED},
      {"wg0", 6, v1::LINK_KIND_UNSPECIFIED},
      {"ztc3q5abcd", 6, v1::LINK_KIND_UNSPECIFIED},
      {"Thunderbolt Bridge", 209, v1::LINK_KIND_THUNDERBOLT},
      {"thunderbolt0", 6, v1::LINK_KIND_THUNDERBOLT},
      {"usb0", 6, v1::LINK_KIND_USB},
      {"rndis0", 1, v1::LINK_KIND_USB},
      {"usb-wifi", 71, v1::LINK_KIND_USB},
      {"Ethernet 2", 6, v1::LINK_KIND_ETHERNET},
      {"eth1", 62, v1::LINK_KIND_ETHERNET},
      {"eth2", 69, v1::LINK_KIND_ETHERNET},
      {"en0", 117, v1::LINK_KIND_ETHERNET},
      {"Wi-Fi", 71, v1::LINK_KIND_WIFI},
      {"lo", 24, v1::LINK_KIND_UNSPECIFIED},
      {"ppp0", 23, v1::LINK_KIND_UNSPECIFIED},
  };
  for (const auto& c : cases) EXPECT_EQ(interface_kind(c.name, c.type), c.kind) << c.name;
}

TEST(LinkKind, TheFirstInterfaceHoldingTheAddressDecides) {
  using platform::NetworkInterface;
  const std::vector<NetworkInterface> interfaces{
      {"lo", 24, {ip::make_address_v4("127.0.0.1")}, {ip::make_address_v6("::1")}},
      {"wlan0", 71, {ip::make_address_v4("192.168.1.20")}, {ip::make_address_v6("fe80::1")}},
      {"eth0",
       6,
       {ip::make_address_v4("10.0.0.5"), ip::make_address_v4("192.168.1.20")},
       {ip::make_address_v6("fd00::5")}},
  };
  EXPECT_EQ(interface_link_kind(ip::make_address("192.168.1.20"), interfaces), v1::LINK_KIND_WIFI);
  EXPECT_EQ(interface_link_kind(ip::make_address("10.0.0.5"), interfaces), v1::LINK_KIND_ETHERNET);
  EXPECT_EQ(interface_link_kind(ip::make_address("fd00::5"), interfaces), v1::LINK_KIND_ETHERNET);
  // An IPv4 address carried in IPv6 is looked for among the IPv4 addresses; a zone index does not
  // hide a link-local address.
  EXPECT_EQ(interface_link_kind(ip::make_address("::ffff:10.0.0.5"), interfaces),
            v1::LINK_KIND_ETHERNET);
  // The table's fe80::1 has zone 0, so comparing whole address objects would fail here; comparing
  // the 16 bytes leaves the zone out.
  EXPECT_EQ(interface_link_kind(ip::make_address("fe80::1%2"), interfaces), v1::LINK_KIND_WIFI);
  // An IPv6 address is not looked for among the IPv4 ones; an address on no interface.
  EXPECT_EQ(interface_link_kind(ip::make_address("::ffff:fd00:5"), interfaces),
            v1::LINK_KIND_UNSPECIFIED);
  EXPECT_EQ(interface_link_kind(ip::make_address("172.16.0.1"), interfaces),
            v1::LINK_KIND_UNSPECIFIED);
  EXPECT_EQ(interface_link_kind(ip::make_address("10.0.0.5"), {}), v1::LINK_KIND_UNSPECIFIED);
}

// Both time limits are strict: exactly 200 ms or 1 s keeps the size. Clamping follows the step, so
// 32 MiB times four is 128 MiB, cut to 64 MiB.
TEST(ProbeRules, SizeAdaptsWithinItsBounds) {
  struct Case {
    std::uint64_t size;
    std::chrono::microseconds took;
    std::uint64_t next;
  };
  constexpr std::uint64_t MiB = 1 << 20, KiB = 1 << 10;
  const Case cases[] = {
      {1 * MiB, 100ms, 4 * MiB},         {32 * MiB, 100ms, 64 * MiB},
      {64 * MiB, 100ms, 64 * MiB},       {512 * KiB, 1500ms, 256 * KiB},
      {256 * KiB, 1500ms, 256 * KiB},    {1 * MiB, 1s, 1 * MiB},
      {1 * MiB, 200ms, 1 * MiB},         {1 * MiB, 199'999us, 4 * MiB},
      {1 * MiB, 1'000'001us, 512 * KiB},
  };
  for (const auto& c : cases)
    EXPECT_EQ(next_probe_size(c.size, c.took), c.next)
        << c.size << " bytes in " << c.took.count() << " us";
}

// The age is cut to whole seconds before it is compared, so 59,999 ms counts as 59 and is kept,
// while 60 s is not.
TEST(ProbeRules, BandwidthIsKeptUnderAMinuteWhileTheKindStays) {
  const auto t = std::chrono::steady_clock::time_point{} + 1h;
  // Without an earlier measurement equal kinds do not help, so a prober's first successful ping
  // leads to a bandwidth probe.
  EXPECT_FALSE(
      bandwidth_kept(std::nullopt, v1::LINK_KIND_UNSPECIFIED, t, v1::LINK_KIND_UNSPECIFIED));
  EXPECT_TRUE(bandwidth_kept(t, v1::LINK_KIND_WIFI, t + 10s, v1::LINK_KIND_WIFI));
  EXPECT_FALSE(bandwidth_kept(t, v1::LINK_KIND_WIFI, t + 10s, v1::LINK_KIND_ETHERNET));
  EXPECT_TRUE(bandwidth_kept(t, v1::LINK_KIND_ETHERNET, t + 59999ms, v1::LINK_KIND_ETHERNET));
  EXPECT_FALSE(bandwidth_kept(t, v1::LINK_KIND_ETHERNET, t + 60s, v1::LINK_KIND_ETHERNET));
}

// Intervals under 2 s are raised to 2 s before the other times are derived, so 1 s gives a 4 s
// connect limit and a 10 s retry wait.
TEST(ProbeRules, TimesFollowTheInterval) {
  const auto one = probe_timings(1s);
  EXPECT_EQ(one.period, 2s);
  EXPECT_EQ(one.connect_timeout, 4s);
  EXPECT_EQ(one.retry_wait, 10s);
  EXPECT_EQ(one.ping_timeout, 2s);
  const auto three = probe_timings(3s);
  EXPECT_EQ(three.period, 3s);
  EXPECT_EQ(three.connect_timeout, 6s);
  EXPECT_EQ(three.retry_wait, 15s);
  EXPECT_EQ(three.ping_timeout, 3s);
  // The raw interval counts here, without the 2 s minimum: 5 * 1 s + 2 s.
  EXPECT_EQ(fresh_link_age(1s), 7s);
  // Whole seconds and the remainder are converted apart, 1 + 0.2345, then scaled to milliseconds.
  EXPECT_FLOAT_EQ(rtt_milliseconds(1'234'500'000ns), 1234.5f);
  EXPECT_FLOAT_EQ(rtt_milliseconds(250us), 0.25f);
}

}  // namespace
}  // namespace tavrin::service::links

// The interface list and the routing source address, on this computer's loopback interface.
#include <gtest/gtest.h>

#include <algorithm>

#include "tavrin/platform/interface_list.hpp"

using namespace tavrin::platform;
namespace ip = boost::asio::ip;

TEST(InterfaceList, LoopbackIsListedWithItsTypeAndAddress) {
  auto interfaces = list_network_interfaces();
  ASSERT_TRUE(interfaces);
  auto lo = std::find_if(interfaces->begin(), interfaces->end(), [](const NetworkInterface& i) {
    return std::find(i.ipv4.begin(), i.ipv4.end(), ip::make_address_v4("127.0.0.1")) !=
           i.ipv4.end();
  });
  ASSERT_NE(lo, interfaces->end());
  EXPECT_EQ(lo->type, kIfTypeLoopback);
  // Each interface appears once, however many addresses it has.
  for (const auto& i : *interfaces)
    EXPECT_EQ(std::count_if(interfaces->begin(), interfaces->end(),
                            [&](const NetworkInterface& j) { return j.name == i.name; }),
              1)
        << i.name;
}

TEST(InterfaceList, TheRouteToLoopbackLeavesFromLoopback) {
  auto source = route_source_address(ip::make_address("127.0.0.1"));
  ASSERT_TRUE(source);
  EXPECT_EQ(*source, ip::make_address("127.0.0.1"));
}

#pragma once
// This computer's network interfaces with their names, kinds and addresses, and the local address
// that the system would send from to reach a given address.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/ip/address.hpp>

namespace tavrin::platform {

// Interface types as numbered in the IANA interface-type registry (ifType).
inline constexpr std::uint32_t kIfTypeOther = 1;
inline constexpr std::uint32_t kIfTypeEthernet = 6;  // ethernetCsmacd
inline constexpr std::uint32_t kIfTypePpp = 23;
inline constexpr std::uint32_t kIfTypeLoopback = 24;  // softwareLoopback
inline constexpr std::uint32_t kIfTypeFastEther = 62;
inline constexpr std::uint32_t kIfTypeFastEtherFx = 69;
inline constexpr std::uint32_t kIfTypeIeee80211 = 71;  // Wi-Fi
inline constexpr std::uint32_t kIfTypeGigabitEthernet = 117;
inline constexpr std::uint32_t kIfTypeTunnel = 131;
inline constexpr std::uint32_t kIfTypeIeee1394 = 144;
inline constexpr std::uint32_t kIfTypeInfiniband = 199;
inline constexpr std::uint32_t kIfTypeBridge = 209;

struct NetworkInterface {
  std::string name;
  std::uint32_t type = kIfTypeOther;  // IANA ifType
  std::vector<boost::asio::ip::address_v4> ipv4;
  std::vector<boost::asio::ip::address_v6> ipv6;
};

// Every interface, in the system's order, with its addresses; nothing when the system cannot
// list them.
std::optional<std::vector<NetworkInterface>> list_network_interfaces();

// The local address the system's routing would send from to reach `remote` (no packet is sent);
// nothing when there is no route or the question cannot be asked.
std::optional<boost::asio::ip::address> route_source_address(
    const boost::asio::ip::address& remote);

}  // namespace tavrin::platform

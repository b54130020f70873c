// The link kind of a connection and of a local address.
#include "tavrin/service/links/link_kind.hpp"

#include <array>
#include <string>

namespace tavrin::service::links {
namespace {

namespace ip = boost::asio::ip;

// Names of containers, bridges, virtual machines and tunnels, lower-case.
constexpr std::array<std::string_view, 11> kVirtualPrefixes{
    "docker", "br-", "veth", "virbr", "vmnet", "vboxnet", "tun", "tap", "wg", "utun", "zt"};

// ASCII letters only: other bytes (UTF-8 names) stay as they are.
std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

// An IPv4 address carried in IPv6 (::ffff:a.b.c.d) is the IPv4 address.
ip::address plain(const ip::address& a) {
  if (a.is_v6() && a.to_v6().is_v4_mapped()) return ip::make_address_v4(ip::v4_mapped, a.to_v6());
  return a;
}

}  // namespace

v1::LinkKind interface_kind(std::string_view name, std::uint32_t if_type) {
  const std::string n = ascii_lower(name);
  for (auto prefix : kVirtualPrefixes)
    if (n.starts_with(prefix)) return v1::LINK_KIND_UNSPECIFIED;
  if (n.find("thunderbolt") != std::string::npos) return v1::LINK_KIND_THUNDERBOLT;
  if (n.starts_with("usb") || n.starts_with("rndis")) return v1::LINK_KIND_USB;
  switch (if_type) {
    case platform::kIfTypeEthernet:
    case platform::kIfTypeFastEther:
    case platform::kIfTypeFastEtherFx:
    case platform::kIfTypeGigabitEthernet: return v1::LINK_KIND_ETHERNET;
    case platform::kIfTypeIeee80211: return v1::LINK_KIND_WIFI;
    default: return v1::LINK_KIND_UNSPECIFIED;
  }
}

v1::LinkKind interface_link_kind(const ip::address& local,
                                 const std::vector<platform::NetworkInterface>& interfaces) {
  const ip::address address = plain(local);
  for (const auto& i : interfaces) {
    bool holds = false;
    if (address.is_v4()) {
      for (const auto& a : i.ipv4) holds = holds || a == address.to_v4();
    } else {
      // The bytes decide: a zone index says which link, not which address.
      const auto bytes = address.to_v6().to_bytes();
      for (const auto& a : i.ipv6) holds = holds || a.to_bytes() == bytes;
    }
    if (holds) return interface_kind(i.name, i.type);
  }
  return v1::LINK_KIND_UNSPECIFIED;
}

v1::LinkKind interface_link_kind(const ip::address& local) {
  auto interfaces = platform::list_network_interfaces();
  if (!interfaces) return v1::LINK_KIND_UNSPECIFIED;
  return interface_link_kind(local, *interfaces);
}

v1::LinkKind link_kind(const network::Connection& connection, const network::SocketAddr& bound) {
  if (!connection.valid()) return v1::LINK_KIND_UNSPECIFIED;
  if (connection.via_relay()) return v1::LINK_KIND_RELAY;
  const ip::address remote = plain(connection.remote_addr().address());
  if (remote.is_unspecified()) return v1::LINK_KIND_UNSPECIFIED;
  std::optional<ip::address> local;
  if (!bound.address().is_unspecified()) {
    local = bound.address();
  } else {
    local = platform::route_source_address(remote);
  }
  if (!local || local->is_unspecified()) return v1::LINK_KIND_UNSPECIFIED;
  return interface_link_kind(*local);
}

}  // namespace tavrin::service::links

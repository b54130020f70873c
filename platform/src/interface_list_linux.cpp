// Network interfaces on Linux: names and addresses from getifaddrs, the interface type from the
// device's facts under /sys/class/net; the routing source from a connected datagram socket.
#include "tavrin/platform/interface_list.hpp"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <net/if_arp.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>

namespace tavrin::platform {
namespace {

namespace fs = std::filesystem;

// The IANA type of a Linux device: wireless devices are 802.11 whatever their link layer says;
// otherwise the hardware type (ARPHRD_*) decides, with bridges told apart from plain Ethernet.
std::uint32_t interface_type(const std::string& name, bool loopback) {
  if (loopback) return kIfTypeLoopback;
  const fs::path dir = fs::path("/sys/class/net") / name;
  std::error_code ec;
  if (fs::exists(dir / "wireless", ec) || fs::exists(dir / "phy80211", ec)) return kIfTypeIeee80211;
  std::ifstream in(dir / "type");
  long hardware = -1;
  // A type that is missing or does not read as a number gives the general type, not a failure of
  // the whole list.
  if (!(in >> hardware)) return kIfTypeOther;
  switch (hardware) {
    case ARPHRD_ETHER: return fs::exists(dir / "bridge", ec) ? kIfTypeBridge : kIfTypeEthernet;
    case ARPHRD_LOOPBACK: return kIfTypeLoopback;
    case ARPHRD_PPP: return kIfTypePpp;
    case ARPHRD_IEEE1394: return kIfTypeIeee1394;
    case ARPHRD_INFINIBAND: return kIfTypeInfiniband;
    // Devices that carry bare IP packets, such as tun devices, have no link-layer header and
    // report ARPHRD_NONE, so they count as tunnels.
    case ARPHRD_NONE:
    case ARPHRD_TUNNEL:
    case ARPHRD_TUNNEL6:
    case ARPHRD_SIT:
    case ARPHRD_IPGRE: return kIfTypeTunnel;
    default: return kIfTypeOther;
  }
}

}  // namespace

// getifaddrs gives an entry for each address, so one device may come several times; the entries
// are merged by name. A device listed with one IPv4 and two IPv6 addresses becomes one
// NetworkInterface with one and two addresses. None means the call failed, while an empty vector
// means no interfaces.
std::optional<std::vector<NetworkInterface>> list_network_interfaces() {
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return std::nullopt;
  std::vector<NetworkInterface> out;
  auto entry = [&](const ifaddrs& i) -> NetworkInterface& {
    for (auto& n : out)
      if (n.name == i.ifa_name) return n;
    NetworkInterface n;
    n.name = i.ifa_name;
    n.type = interface_type(n.name, (i.ifa_flags & IFF_LOOPBACK) != 0);
    // The reference lasts only until the next emplace_back, which may move the elements. The loop
    // below asks for a new one on each turn.
    return out.emplace_back(std::move(n));
  };
  for (auto* i = list; i; i = i->ifa_next) {
    if (!i->ifa_name) continue;
    auto& n = entry(*i);
    // The interface has been entered by now, so one without an address is still listed.
    if (!i->ifa_addr) continue;
    if (i->ifa_addr->sa_family == AF_INET) {
      boost::asio::ip::address_v4::bytes_type b;
      // sin_addr is in network byte order, the same order as bytes_type, so the bytes are copied
      // without swapping.
      std::memcpy(b.data(), &reinterpret_cast<const sockaddr_in*>(i->ifa_addr)->sin_addr, b.size());
      n.ipv4.emplace_back(b);
    } else if (i->ifa_addr->sa_family == AF_INET6) {
      const auto* a = reinterpret_cast<const sockaddr_in6*>(i->ifa_addr);
      boost::asio::ip::address_v6::bytes_type b;
      std::memcpy(b.data(), &a->sin6_addr, b.size());
      // The scope id tells apart equal link-local addresses on different interfaces, such as
      // fe80::1 on two links.
      n.ipv6.emplace_back(b, a->sin6_scope_id);
    }
  }
  ::freeifaddrs(list);
  return out;
}

// Asks the kernel which local address it would use towards the remote one, by connecting a socket
// and reading back its own address. None comes back when the socket cannot be made, there is no
// route, or the address cannot be read.
std::optional<boost::asio::ip::address> route_source_address(
    const boost::asio::ip::address& remote) {
  sockaddr_storage to{};
  socklen_t to_len = 0;
  if (remote.is_v4()) {
    auto* a = reinterpret_cast<sockaddr_in*>(&to);
    a->sin_family = AF_INET;
    a->sin_port = htons(9);
    const auto b = remote.to_v4().to_bytes();
    std::memcpy(&a->sin_addr, b.data(), b.size());
    to_len = sizeof(sockaddr_in);
  } else {
    auto* a = reinterpret_cast<sockaddr_in6*>(&to);
    a->sin6_family = AF_INET6;
    a->sin6_port = htons(9);
    const auto v6 = remote.to_v6();
    const auto b = v6.to_bytes();
    std::memcpy(&a->sin6_addr, b.data(), b.size());
    // A link-local destination needs its scope id, since the address alone does not say which
    // interface to use.
    a->sin6_scope_id = static_cast<std::uint32_t>(v6.scope_id());
    to_len = sizeof(sockaddr_in6);
  }
  const int fd = ::socket(to.ss_family, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return std::nullopt;
  std::optional<boost::asio::ip::address> out;
  // sockaddr_storage has room for either family; getsockname fills in the family, which then
  // decides how the bytes are read.
  sockaddr_storage from{};
  socklen_t from_len = sizeof(from);
  // Connecting a datagram socket only picks the route and the source; nothing is sent.
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&to), to_len) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&from), &from_len) == 0) {
    if (from.ss_family == AF_INET) {
      boost::asio::ip::address_v4::bytes_type b;
      std::memcpy(b.data(), &reinterpret_cast<const sockaddr_in*>(&from)->sin_addr, b.size());
      out = boost::asio::ip::address_v4(b);
    } else if (from.ss_family == AF_INET6) {
      const auto* a = reinterpret_cast<const sockaddr_in6*>(&from);
      boost::asio::ip::address_v6::bytes_type b;
      std::memcpy(b.data(), &a->sin6_addr, b.size());
      out = boost::asio::ip::address_v6(b, a->sin6_scope_id);
    }
  }
  ::close(fd);
  return out;
}

}  // namespace tavrin::platform

#pragma once
// An IP address with a port, and the one reader of its text.
#include <cstdint>
#include <string>
#include <string_view>

#include "tavrin/common/error.hpp"

namespace tavrin {

// An IP address with a port ("10.0.0.1:7700", "[::1]:7700").
struct SocketAddress {
  std::string address;  // without brackets
  bool v6 = false;
  std::uint16_t port = 0;
  friend bool operator==(const SocketAddress&, const SocketAddress&) = default;
};

// The one reader of socket-address texts: an IPv4 address, a colon and the port, or an IPv6
// address in square brackets, a colon and the port. Fails with "invalid socket address syntax"
// (kind Invalid).
inline constexpr std::string_view kBadSocketAddress = "invalid socket address syntax";
[[nodiscard]] Result<SocketAddress> parse_socket_address(std::string_view text);
// Not the unspecified address (0.0.0.0 or ::).
bool is_specified_address(const SocketAddress& a);

}  // namespace tavrin

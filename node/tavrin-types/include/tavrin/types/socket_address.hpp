#pragma once
// An IP address with a port, and the one reader of its text.
#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "tavrin/common/error.hpp"

namespace tavrin {

// An IPv4 or IPv6 address with a port: "127.0.0.1:7600" or "[::1]:7600" (an IPv6 address may carry
// a decimal zone index where the command line gives it: "[fe80::1%2]:7700").
struct SocketAddress {
  bool v6 = false;
  std::array<std::uint8_t, 16> ip{};  // IPv4 in the first four bytes
  std::uint16_t port = 0;
  std::uint32_t scope = 0;  // the zone index, 0 for none

  std::string text() const;
  // The address alone, without brackets, zone or port: "10.0.0.1", "::1".
  std::string address_text() const;
  // 127.x.x.x (also as ::ffff:127.x.x.x), or exactly ::1.
  bool is_loopback() const;
  // Not the unspecified address (0.0.0.0 or ::).
  bool is_specified() const;
  friend bool operator==(const SocketAddress&, const SocketAddress&) = default;
};

// Where a text comes from. The command line also takes a zone index in an IPv6 address and a port
// written with leading zeros (up to ten digits); texts of peers and files take neither.
enum class SocketAddressForm { Plain, CommandLine };

// The one reader of socket-address texts: an IPv4 address, a colon and the port, or an IPv6
// address in square brackets, a colon and the port. Fails with "invalid socket address syntax"
// (kind Invalid).
inline constexpr std::string_view kBadSocketAddress = "invalid socket address syntax";
[[nodiscard]] Result<SocketAddress> parse_socket_address(
    std::string_view text, SocketAddressForm form = SocketAddressForm::Plain);

}  // namespace tavrin

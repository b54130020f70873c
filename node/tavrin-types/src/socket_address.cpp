// Socket-address texts: the port read here, the address by the system's own reader.
#include "tavrin/types/socket_address.hpp"

// inet_pton and inet_ntop are called here rather than through the platform layer: the platform
// component is built on this one, and every component agrees with the system on what an address is.
#include <arpa/inet.h>

#include <fmt/format.h>
#include <optional>

namespace tavrin {
namespace {

std::unexpected<Error> bad_address() {
  return fail(ErrorKind::Invalid, std::string(kBadSocketAddress));
}

// Digits only, at most max_digits of them, for the port and the zone index.
std::optional<std::uint32_t> plain_decimal(std::string_view text, std::size_t max_digits,
                                           std::uint64_t max) {
  if (text.empty() || text.size() > max_digits) return std::nullopt;
  std::uint64_t v = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + static_cast<std::uint64_t>(c - '0');
  }
  if (v > max) return std::nullopt;
  return static_cast<std::uint32_t>(v);
}

}  // namespace

std::string SocketAddress::address_text() const {
  char buf[INET6_ADDRSTRLEN] = {};
  inet_ntop(v6 ? AF_INET6 : AF_INET, ip.data(), buf, sizeof buf);
  return buf;
}

std::string SocketAddress::text() const {
  if (!v6) return fmt::format("{}:{}", address_text(), port);
  if (scope != 0) return fmt::format("[{}%{}]:{}", address_text(), scope, port);
  return fmt::format("[{}]:{}", address_text(), port);
}

bool SocketAddress::is_loopback() const {
  if (!v6) return ip[0] == 127;
  // 127.0.0.0/8 as IPv6 writes it (::ffff:127.x.y.z): a socket bound there takes only callers on
  // this computer, as one bound to 127.0.0.1 does.
  bool mapped = ip[10] == 0xff && ip[11] == 0xff;
  for (int i = 0; i < 10; ++i) mapped = mapped && ip[i] == 0;
  if (mapped) return ip[12] == 127;
  for (int i = 0; i < 15; ++i)
    if (ip[i] != 0) return false;
  return ip[15] == 1;
}

bool SocketAddress::is_specified() const {
  const std::size_t n = v6 ? 16 : 4;
  for (std::size_t i = 0; i < n; ++i)
    if (ip[i] != 0) return true;
  return false;
}

Result<SocketAddress> parse_socket_address(std::string_view text, SocketAddressForm form) {
  const bool command_line = form == SocketAddressForm::CommandLine;
  SocketAddress out;
  std::string host;
  std::string_view port_text;
  if (text.starts_with("[")) {
    auto close = text.find(']');
    if (close == std::string_view::npos || close + 1 >= text.size() || text[close + 1] != ':')
      return bad_address();
    std::string_view inner = text.substr(1, close - 1);
    port_text = text.substr(close + 2);
    if (auto pct = inner.find('%'); command_line && pct != std::string_view::npos) {
      auto zone = plain_decimal(inner.substr(pct + 1), 10, 0xffffffffu);
      if (!zone) return bad_address();
      out.scope = *zone;
      inner = inner.substr(0, pct);
    }
    host.assign(inner);
    out.v6 = true;
    if (inet_pton(AF_INET6, host.c_str(), out.ip.data()) != 1) return bad_address();
  } else {
    auto colon = text.rfind(':');
    if (colon == std::string_view::npos) return bad_address();
    host.assign(text.substr(0, colon));
    port_text = text.substr(colon + 1);
    if (inet_pton(AF_INET, host.c_str(), out.ip.data()) != 1) return bad_address();
  }
  auto port = plain_decimal(port_text, command_line ? 10 : 5, 65535);
  if (!port) return bad_address();
  out.port = static_cast<std::uint16_t>(*port);
  return out;
}

}  // namespace tavrin

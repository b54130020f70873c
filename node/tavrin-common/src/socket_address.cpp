// Socket-address texts: the port read here, the address by the system's own reader.
#include "tavrin/common/socket_address.hpp"

// inet_pton is called here rather than through the platform layer: the platform component is
// built on this one, and every component agrees with the system on what an address is.
#include <arpa/inet.h>

namespace tavrin {
namespace {
std::unexpected<Error> bad_address() { return fail(ErrorKind::Invalid, std::string(kBadSocketAddress)); }
}  // namespace

Result<SocketAddress> parse_socket_address(std::string_view text) {
  SocketAddress out;
  std::string_view host, port;
  if (text.starts_with("[")) {
    auto close = text.find("]:");
    if (close == std::string_view::npos) return bad_address();
    host = text.substr(1, close - 1);
    port = text.substr(close + 2);
    out.v6 = true;
  } else {
    auto colon = text.rfind(':');
    if (colon == std::string_view::npos) return bad_address();
    host = text.substr(0, colon);
    port = text.substr(colon + 1);
  }
  if (port.empty() || port.size() > 5) return bad_address();
  unsigned p = 0;
  for (char c : port) {
    if (c < '0' || c > '9') return bad_address();
    p = p * 10 + static_cast<unsigned>(c - '0');
  }
  if (p > 65535) return bad_address();
  std::string h(host);
  unsigned char buf[16];
  if (inet_pton(out.v6 ? AF_INET6 : AF_INET, h.c_str(), buf) != 1) return bad_address();
  out.address = h;
  out.port = static_cast<std::uint16_t>(p);
  return out;
}

bool is_specified_address(const SocketAddress& a) {
  unsigned char buf[16] = {};
  if (inet_pton(a.v6 ? AF_INET6 : AF_INET, a.address.c_str(), buf) != 1) return false;
  std::size_t n = a.v6 ? 16 : 4;
  for (std::size_t i = 0; i < n; ++i)
    if (buf[i]) return true;
  return false;
}

}  // namespace tavrin

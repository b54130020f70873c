// Numeric IP addresses read with inet_pton(3).
#include "tavrin/platform/ip_address.hpp"

#include <arpa/inet.h>

#include <string>

namespace tavrin::platform {

// Tells IPv4 from IPv6 by trying inet_pton for each in turn; host names and short forms such as
// 127.1 give none.
std::optional<IpFamily> numeric_ip_family(std::string_view text) {
  const std::string s(text);
  // Sixteen bytes hold the larger result, an IPv6 address; only the success of the parse is used.
  unsigned char buf[16];
  if (::inet_pton(AF_INET, s.c_str(), buf) == 1) return IpFamily::V4;
  if (::inet_pton(AF_INET6, s.c_str(), buf) == 1) return IpFamily::V6;
  return std::nullopt;
}

}  // namespace tavrin::platform

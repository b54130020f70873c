#pragma once
// The addresses of this computer's network interfaces.
#include <optional>
#include <vector>

#include <boost/asio/ip/address.hpp>

namespace tavrin::platform {

// The IPv4 and IPv6 addresses of every interface that is up, in the system's order; nothing when
// the system cannot list them.
std::optional<std::vector<boost::asio::ip::address>> up_interface_addresses();

}  // namespace tavrin::platform

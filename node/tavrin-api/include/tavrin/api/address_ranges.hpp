#pragma once
// Addresses and networks as the cluster writes them ("10.0.5.31", "10.0.5.0/24", "fd00::/8"),
// matched against a caller's address.
#include <span>
#include <string>
#include <string_view>

#include <boost/asio/ip/address.hpp>

namespace tavrin::api {

// Whether `caller` is the address an entry names or lies in the network it names. An IPv4 caller
// that reached an IPv6 socket (::ffff:a.b.c.d) counts as its IPv4 address. An entry that does not
// read matches nothing.
bool address_in_range(std::string_view entry, const boost::asio::ip::address& caller);
// In any of them.
bool address_in_ranges(std::span<const std::string> entries,
                       const boost::asio::ip::address& caller);
bool address_in_ranges(std::span<const std::string_view> entries,
                       const boost::asio::ip::address& caller);

}  // namespace tavrin::api

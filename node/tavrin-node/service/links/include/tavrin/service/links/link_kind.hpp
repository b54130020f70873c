#pragma once
// The kind of a link (Wi-Fi, Ethernet, USB, Thunderbolt, relay): from the path a connection uses
// and the local interface its direct path leaves through.
#include <string_view>
#include <vector>

#include <boost/asio/ip/address.hpp>

#include "tavrin/v1/telemetry.hpp"

#include "tavrin/network/endpoint.hpp"
#include "tavrin/platform/interface_list.hpp"

namespace tavrin::service::links {

// The kind an interface gives by its name and IANA type: virtual ones (containers, bridges,
// virtual machines, tunnels) are unspecified; then "thunderbolt" in the name, a "usb"/"rndis"
// name, and last the type (Ethernet types, 802.11).
v1::LinkKind interface_kind(std::string_view name, std::uint32_t if_type);

// The kind of the first interface in the list that holds the local address; unspecified when none.
v1::LinkKind interface_link_kind(const boost::asio::ip::address& local,
                                 const std::vector<platform::NetworkInterface>& interfaces);
// The same over this computer's interfaces; unspecified when they cannot be listed.
v1::LinkKind interface_link_kind(const boost::asio::ip::address& local);

// The kind of an open connection: relay when it goes through a relay; else the kind of the local
// interface its direct path leaves from. `bound` is the endpoint's own socket address: when it
// names one address that is the path's local address, otherwise the system's routing tells.
v1::LinkKind link_kind(const network::Connection& connection, const network::SocketAddr& bound);

}  // namespace tavrin::service::links

#pragma once
// Whether a node's port still has a process behind it, asked without a connection. A process that
// is gone from a host that is still up leaves its UDP port closed, and the host answers a datagram
// to that port with ICMP port-unreachable, which a connected UDP socket reports as "connection
// refused". A process that is paused or busy keeps its port bound and says nothing back, as does a
// host that is down or a path that drops the datagram: none of these counts as refused, so a
// refusal is evidence that the process is gone, and its absence is no evidence of anything.
#include <chrono>
#include <vector>

#include "tavrin/network/endpoint.hpp"

namespace tavrin::network {

// How long a refusal is waited for: on a reachable host the ICMP answer comes within a round trip.
inline constexpr std::chrono::milliseconds kRefusalWait{250};

// Sends one byte (which a QUIC endpoint drops as no packet) to `address` and waits at most `wait`
// for the refusal; false on silence, an answer, or a socket that cannot be opened.
Task<bool> port_refuses(asio::any_io_executor executor, SocketAddr address,
                        std::chrono::milliseconds wait = kRefusalWait);

// Whether every one of `addresses` refuses (asked in turn, the first silent one ends it); false for
// none.
Task<bool> all_ports_refuse(asio::any_io_executor executor, std::vector<SocketAddr> addresses,
                            std::chrono::milliseconds wait = kRefusalWait);

}  // namespace tavrin::network

#pragma once
// Datagram sockets beyond what asio offers: large buffers, and a run of equal-size datagrams sent
// or received in one system call (segmentation offload) where the system has it. The socket
// itself stays an asio socket; these calls take its native handle.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

#include <boost/asio/ip/udp.hpp>

#include "tavrin/platform/socket_handle.hpp"

namespace tavrin::platform {

// Asks for send and receive buffers of `bytes` each, past the system's usual cap where this
// process may; best effort.
void set_udp_buffer_sizes(SocketHandle socket, int bytes);
// Asks the system to hand over a run of datagrams from one sender in one receive; best effort.
void enable_udp_receive_batching(SocketHandle socket);

enum class UdpSendStatus {
  sent,
  would_block,      // the socket's buffer is full: try again once it is writable
  no_segmentation,  // the device cannot split a run: send the datagrams one by one
  failed,           // anything else (os_error tells)
};
struct UdpSendResult {
  UdpSendStatus status = UdpSendStatus::sent;
  int os_error = 0;
};
// Sends `data` to `to` without waiting: one datagram, or, when `segment` is not 0 and smaller
// than the data, a run of `segment`-byte datagrams (the last may be shorter) in one call.
UdpSendResult send_udp(SocketHandle socket, const boost::asio::ip::udp::endpoint& to,
                       std::span<const std::uint8_t> data, std::size_t segment);

struct UdpReceived {
  std::size_t size = 0;     // bytes in the buffer
  std::size_t segment = 0;  // the size of each datagram of a run (size itself for one datagram)
};
// Receives without waiting; nothing when no datagram is waiting or the call failed.
std::optional<UdpReceived> receive_udp(SocketHandle socket, std::span<std::uint8_t> buffer,
                                       boost::asio::ip::udp::endpoint& from);

}  // namespace tavrin::platform

#pragma once
// The endpoint's UDP socket: runs of datagrams go out in one call while the device can split
// them, what a full socket refused is kept until it drains, and runs come in whole.
#include <boost/asio/ip/udp.hpp>
#include <optional>
#include <span>

#include "tavrin/common/encoding.hpp"
#include "tavrin/network/endpoint.hpp"
#include "tavrin/platform/udp.hpp"

namespace tavrin::network::detail {

class UdpSocket {
 public:
  explicit UdpSocket(const asio::any_io_executor& ex) : sock_(ex) {}

  // Binds to `listen` (an IPv6 socket takes IPv4 too). Failures read "listen address: ...".
  Result<void> open(const SocketAddr& listen);
  // Failures read "binding the endpoint: ...".
  Result<SocketAddr> local() const;
  asio::ip::udp::socket& socket() { return sock_; }

  // Sends one datagram, or a run of `segment`-byte ones. False when the socket is full: what did
  // not go out is kept, and nothing more is taken until drain() sent it.
  bool send(const SocketAddr& to, std::span<const std::uint8_t> data, std::size_t segment);
  bool blocked() const { return blocked_; }
  // Waits until the socket takes more, then sends what was kept; true when it all went out.
  Task<bool> drain();

  std::optional<platform::UdpReceived> receive(std::span<std::uint8_t> buffer, SocketAddr& from) {
    return platform::receive_udp(sock_.native_handle(), buffer, from);
  }
  void close();

 private:
  void keep(const SocketAddr& to, std::span<const std::uint8_t> data, std::size_t segment);

  asio::ip::udp::socket sock_;
  bool closed_ = false;
  bool blocked_ = false;
  bool segmentation_ = true;  // the device splits runs (until it refuses one)
  Bytes kept_;
  std::size_t kept_segment_ = 0;
  SocketAddr kept_to_;
};

}  // namespace tavrin::network::detail

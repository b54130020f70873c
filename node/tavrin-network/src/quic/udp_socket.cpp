// The endpoint's UDP socket over the platform's datagram calls.
#include "quic/udp_socket.hpp"

#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cstring>
#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "tasks.hpp"

namespace tavrin::network::detail {
namespace {
constexpr int kBufferBytes = 8 << 20;
}

// Each step runs only if the one before it succeeded, and the dual-stack option has to be set
// before bind() to take effect.
Result<void> UdpSocket::open(const SocketAddr& listen) {
  boost::system::error_code ec;
  sock_.open(listen.protocol(), ec);
  if (!ec && listen.address().is_v6()) sock_.set_option(asio::ip::v6_only(false), ec);
  if (!ec) sock_.bind(listen, ec);
  if (ec) {
    // Closing gets its own error code, so that it can't overwrite the one the message reports.
    boost::system::error_code closing;
    sock_.close(closing);
    return fail(fmt::format("listen address: {}", ec.message()));
  }
  sock_.non_blocking(true, ec);
  platform::keep_from_children(sock_.native_handle());
  platform::set_udp_buffer_sizes(sock_.native_handle(), kBufferBytes);
  platform::enable_udp_receive_batching(sock_.native_handle());
  return {};
}

Result<SocketAddr> UdpSocket::local() const {
  boost::system::error_code ec;
  SocketAddr local = sock_.local_endpoint(ec);
  if (ec) return fail(fmt::format("binding the endpoint: {}", ec.message()));
  return local;
}

void UdpSocket::keep(const SocketAddr& to, std::span<const std::uint8_t> data,
                     std::size_t segment) {
  kept_.assign(data.begin(), data.end());
  kept_segment_ = segment;
  kept_to_ = to;
}

// True means the caller need not hold on to the data, which includes a closed socket and a failed
// send. While blocked, new data is refused and not kept, so the caller still owns it.
bool UdpSocket::send(const SocketAddr& to, std::span<const std::uint8_t> data,
                     std::size_t segment) {
  if (closed_) return true;
  if (blocked_) return false;
  bool segmented = segment > 0 && data.size() > segment;
  if (segmented && !segmentation_) {
    // A run of 3000 bytes with segment 1200 goes out as 1200, 1200 and 600. If the second is
    // refused, the inner call keeps only that datagram, and the keep() below replaces it with all
    // 1800 remaining bytes.
    for (std::size_t off = 0; off < data.size(); off += segment) {
      if (!send(to, data.subspan(off, std::min(segment, data.size() - off)), 0)) {
        // Keep the rest for later: the unsent tail goes out once the socket drains.
        keep(to, data.subspan(off), segment);
        return false;
      }
    }
    return true;
  }
  auto sent = platform::send_udp(sock_.native_handle(), to, data, segmented ? segment : 0);
  switch (sent.status) {
    case platform::UdpSendStatus::sent: return true;
    case platform::UdpSendStatus::would_block:
      blocked_ = true;
      keep(to, data, segmented ? segment : 0);
      return false;
    case platform::UdpSendStatus::no_segmentation:
      segmentation_ = false;  // the device cannot segment: send one datagram a call
      return send(to, data, segment);
    case platform::UdpSendStatus::failed: break;
  }
  // A failed datagram counts as lost on the way; QUIC's loss recovery deals with it, so nothing is
  // kept.
  spdlog::debug("endpoint: sending a datagram failed ({})", std::strerror(sent.os_error));
  return true;
}

Task<bool> UdpSocket::drain() {
  auto state = co_await asio::this_coro::cancellation_state;
  boost::system::error_code ec;
  co_await sock_.async_wait(asio::ip::udp::socket::wait_write,
                            asio::redirect_error(asio::use_awaitable, ec));
  if (cancelled(state)) co_return false;
  // Cleared before sending, or send() would refuse at once. If the socket fills up again, send()
  // sets it anew and drain() gives false.
  blocked_ = false;
  if (ec || closed_) co_return false;
  // Moved out first because send() may call keep(), which overwrites kept_ while the span still
  // refers to these bytes.
  Bytes pending = std::move(kept_);
  co_return send(kept_to_, pending, kept_segment_);
}

void UdpSocket::close() {
  closed_ = true;
  boost::system::error_code ec;
  sock_.close(ec);
}

}  // namespace tavrin::network::detail

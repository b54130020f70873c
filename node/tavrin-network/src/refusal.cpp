// The refusal probe: one datagram on a connected UDP socket, and the ICMP answer it may draw.
#include "tavrin/network/refusal.hpp"

#include <array>
#include <memory>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace tavrin::network {

namespace {

// A short-header first byte with nothing after it: too short for any QUIC packet, so a live
// endpoint drops it without a word.
constexpr std::array<std::uint8_t, 1> kNotAPacket{0x00};

}  // namespace

Task<bool> port_refuses(asio::any_io_executor executor, SocketAddr address,
                        std::chrono::milliseconds wait) {
  using namespace asio::experimental::awaitable_operators;
  asio::ip::udp::socket socket(executor);
  boost::system::error_code ec;
  socket.open(address.protocol(), ec);
  if (!ec) socket.connect(address, ec);
  if (ec) co_return false;
  // The refusal of an earlier datagram is reported on the next call on the socket, so the send
  // itself may already say it.
  co_await socket.async_send(asio::buffer(kNotAPacket),
                             asio::redirect_error(asio::use_awaitable, ec));
  if (ec) co_return ec == asio::error::connection_refused;
  asio::steady_timer timer(executor, wait);
  std::array<std::uint8_t, 64> answer{};
  boost::system::error_code received, waited;
  auto first =
      co_await (socket.async_receive(asio::buffer(answer),
                                     asio::redirect_error(asio::use_awaitable, received)) ||
                timer.async_wait(asio::redirect_error(asio::use_awaitable, waited)));
  co_return first.index() == 0 && received == asio::error::connection_refused;
}

Task<bool> all_ports_refuse(asio::any_io_executor executor, std::vector<SocketAddr> addresses,
                            std::chrono::milliseconds wait) {
  if (addresses.empty()) co_return false;
  // One after the other: on a host that is up each answer is a round trip, and the first silent
  // address ends the question.
  for (const auto& address : addresses)
    if (!co_await port_refuses(executor, address, wait)) co_return false;
  co_return true;
}

}  // namespace tavrin::network

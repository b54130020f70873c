// Ring links: dialling a neighbour, the silent-peer watch, the link header and frames.
#include "tavrin/network/link.hpp"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/endian/conversion.hpp>
#include <cstring>
#include <fmt/format.h>

#include "quic/endpoint_loop.hpp"

namespace tavrin::network {

std::string PeerAddr::text() const { return id.text() + "@" + socket_addr_text(addr); }

Result<PeerAddr> parse_peer_addr(std::string_view text) {
  // The split is at the first @, so a second one would land in the address part and be left to the
  // address parser.
  auto at = text.find('@');
  if (at == std::string_view::npos)
    return fail(fmt::format("expected <node id>@<ip:port>, got {}", text));
  auto id = parse_node_id(text.substr(0, at));
  if (!id) return fail(fmt::format("node id: {}", id.error().message));
  auto addr = parse_socket_addr(text.substr(at + 1));
  if (!addr) return fail(fmt::format("address: {}", addr.error().message));
  return PeerAddr{*id, *addr};
}

TransportSettings link_transport_settings() {
  return TransportSettings{std::chrono::milliseconds(300), std::chrono::milliseconds(2000)};
}

// Four round trips plus 600 ms, held between 800 and 2000 ms. An rtt of 20 ms gives 680, raised to
// 800; 200 ms gives 1400; 400 ms gives 2200, cut to 2000. With no measurement yet, the longest
// limit applies.
std::chrono::milliseconds silence_limit(std::optional<std::chrono::nanoseconds> rtt) {
  using namespace std::chrono;
  if (!rtt) return milliseconds(2000);
  auto limit = duration_cast<milliseconds>(*rtt * 4) + milliseconds(600);
  return std::clamp(limit, milliseconds(800), milliseconds(2000));
}

Task<Result<Connection>> connect_link(Endpoint& endpoint, const std::vector<Relay>& relays,
                                      const PeerAddr& peer) {
  NodeAddr addr{peer.id, {}, {}};
  for (auto& r : relays) addr.relay_urls.push_back(r.url);
  // Port 0 stands for no known direct address; the peer is then sought by its id and the relays
  // alone.
  if (peer.addr.port() != 0) addr.direct.push_back(peer.addr);
  auto conn = co_await endpoint.connect(std::move(addr), std::string(kAlpnTensor),
                                        link_transport_settings());
  if (!conn) co_return fail(fmt::format("connecting to {}: {}", peer.text(), conn.error().message));
  // The watch ends with the connection, or with the endpoint when that closes first.
  detail::EndpointImpl::spawn_for(*conn, watch_silent_peer(*conn));
  co_return conn;
}

// Counts received datagrams rather than stream data, so an idle link stays up as long as anything
// arrives from the peer. The connection is taken by value, because the coroutine runs on after
// connect_link has returned.
Task<void> watch_silent_peer(Connection connection) {
  // Each wake counts its own step as the peer's silence, however late it came: a loop that stood
  // still has not yet read what the peer sent meanwhile, and its stall is not the peer's. A loop
  // late on every wake still finds a peer that went, one step a wake.
  constexpr std::chrono::milliseconds kStep(100);
  asio::steady_timer timer(co_await asio::this_coro::executor);
  auto count = connection.stats().datagrams_received;
  std::chrono::milliseconds silent(0);
  for (;;) {
    // Checked on each wake so that the watch ends within one step of a close made elsewhere.
    if (connection.is_closed()) co_return;
    timer.expires_after(kStep);
    co_await timer.async_wait(asio::use_awaitable);
    auto stats = connection.stats();
    // Any change in the count is a sign of life, and the silence starts again from zero.
    if (stats.datagrams_received != count) {
      count = stats.datagrams_received;
      silent = std::chrono::milliseconds(0);
      continue;
    }
    silent += kStep;
    // The limit is worked out anew on each wake, as the rtt may have changed. At an rtt of 200 ms
    // the limit is 1400 ms, so the fourteenth silent step in a row closes the connection.
    if (silent >= silence_limit(stats.rtt)) {
      connection.close(kCloseSilent, kSilentReason);
      co_return;
    }
  }
}

// Four magic bytes, then the layer in little-endian order: layer 5 ends in 05 00 00 00.
// decode_link_header reads the same layout, so the two must change together.
std::array<std::uint8_t, kLinkHeaderSize> encode_link_header(std::uint32_t layer) {
  std::array<std::uint8_t, kLinkHeaderSize> header{'T', 'V', 'L', '1'};
  boost::endian::store_little_u32(header.data() + 4, layer);
  return header;
}

Result<std::uint32_t> decode_link_header(std::span<const std::uint8_t, kLinkHeaderSize> h) {
  // The magic is compared before the layer is read, so a stream of another kind gives an error and
  // not a random layer number.
  if (std::memcmp(h.data(), "TVL1", 4) != 0) return fail("a link starts with an unknown magic");
  return boost::endian::load_little_u32(h.data() + 4);
}

Task<Result<Stream>> open_link(Connection& connection, std::uint32_t layer) {
  auto stream = co_await connection.open_stream();
  if (!stream) co_return fail(fmt::format("opening a link: {}", stream.error().message));
  auto header = encode_link_header(layer);
  if (auto w = co_await stream->write(header); !w) {
    // Gives up this stream only; the connection stays open for the caller to use or close.
    stream->reset();
    co_return fail(fmt::format("writing a link header: {}", w.error().message));
  }
  co_return std::move(*stream);
}

// Must be the first read on an accepted stream, since open_link writes the header before anything
// else. A stream that ends before the full header is an error.
Task<Result<std::uint32_t>> read_link_header(Stream& stream) {
  std::array<std::uint8_t, kLinkHeaderSize> header;
  if (auto r = co_await stream.read_exact(header); !r)
    co_return fail(fmt::format("reading a link header: {}", r.error().message));
  co_return decode_link_header(header);
}

Task<Result<void>> write_frame(Stream& stream,
                               std::span<const std::uint8_t, kFrameHeaderSize> encoded_header,
                               std::uint32_t payload_len, std::span<const std::uint8_t> payload) {
  // Checked before the first byte goes out: a header announcing another length would make the
  // reader take the following frame's bytes for payload, or wait for bytes that never come.
  if (payload.size() != payload_len) co_return fail("the payload does not match the frame header");
  if (auto w = co_await stream.write(encoded_header); !w)
    co_return fail(fmt::format("writing a frame: {}", w.error().message));
  // When this fails the header may already have been sent, so the stream is no longer at a frame
  // boundary and cannot carry another frame.
  if (auto w = co_await stream.write(payload); !w)
    co_return fail(fmt::format("writing a frame: {}", w.error().message));
  co_return Result<void>{};
}

}  // namespace tavrin::network

#pragma once
// Ring links: a "tavrin/tensor/1" connection to a ring neighbour, watched for silence, whose
// streams start with the 8-byte link header and then carry frames back to back.
#include <array>
#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "tavrin/network/endpoint.hpp"
#include "tavrin/types/frame_flags.hpp"

namespace tavrin::network {

inline constexpr std::uint64_t kCloseSilent = 81;
inline constexpr std::string_view kSilentReason = "the peer went silent";
inline constexpr std::size_t kLinkHeaderSize = 8;

// A ring neighbour: its node id and direct address (port 0: none known, reached by id or relay).
struct PeerAddr {
  NodeId id;
  SocketAddr addr;
  // "<node id>@<ip:port>"
  std::string text() const;
};
Result<PeerAddr> parse_peer_addr(std::string_view text);

// Keep-alive every 300 ms, closed by the transport after 2 s without a datagram.
TransportSettings link_transport_settings();

// Four RTTs plus 600 ms, held within [800 ms, 2 s]; 2 s when no RTT is known.
std::chrono::milliseconds silence_limit(std::optional<std::chrono::nanoseconds> rtt);

// Dials the neighbour over "tavrin/tensor/1" through its direct address and the relays, and
// starts the silent-peer watch on the connection.
Task<Result<Connection>> connect_link(Endpoint& endpoint, const std::vector<Relay>& relays,
                                      const PeerAddr& peer);

// Closes the connection with code 81 once nothing has arrived for the silence limit, counted in
// the watch's 100 ms steps: the time its own loop stood still is not the peer's silence. Ends
// with the connection.
Task<void> watch_silent_peer(Connection connection);

std::array<std::uint8_t, kLinkHeaderSize> encode_link_header(std::uint32_t layer);
// The layer of a link header; "a link starts with an unknown magic" for another first word.
Result<std::uint32_t> decode_link_header(std::span<const std::uint8_t, kLinkHeaderSize> header);

// Opens a stream and writes the link header for the receiving window's first layer.
Task<Result<Stream>> open_link(Connection& connection, std::uint32_t layer);
// The accepting side: reads and checks the link header of a new stream.
Task<Result<std::uint32_t>> read_link_header(Stream& stream);

// Writes one frame: the 32 encoded header bytes, then the payload, which must be exactly
// payload_len bytes (the header's own field), else nothing is written.
Task<Result<void>> write_frame(Stream& stream,
                               std::span<const std::uint8_t, kFrameHeaderSize> encoded_header,
                               std::uint32_t payload_len, std::span<const std::uint8_t> payload);

}  // namespace tavrin::network

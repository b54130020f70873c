#pragma once
// Readers of the values that the command line takes, and the few values read from the environment.
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tavrin/common/error.hpp"
#include "tavrin/types/layer_window.hpp"
#include "tavrin/types/node_id.hpp"
#include "tavrin/types/socket_address.hpp"

namespace tavrin::cli {

// An address as written on the command line: the one reader in its command-line form (a zone
// index and a zero-padded port allowed).
Result<SocketAddress> parse_socket_address(std::string_view text);

// Decimal unsigned integers with an optional leading "+"; the errors are "cannot parse integer
// from empty string", "invalid digit found in string" and "number too large to fit in target type".
Result<std::uint32_t> parse_u32(std::string_view text);
Result<std::uint64_t> parse_u64(std::string_view text);

using Hash32 = std::array<std::uint8_t, 32>;

// A window of the model commands is read by parse_layer_window (layer_window.hpp), which does not
// compare the two numbers; a window of the ring command has begin below end.
Result<LayerWindow> parse_ring_window(std::string_view text);

// A node id: 64 lower-case hexadecimal digits, or the unpadded base32 of the 32 bytes in either
// case; the bytes must be a valid Ed25519 public key.
Result<NodeId> parse_node_id(std::string_view text);

// "<node id>@<ip:port>"; 0.0.0.0:0 stands for a node reached only through a relay.
struct PeerAddress {
  NodeId node{};
  SocketAddress address;
  friend bool operator==(const PeerAddress&, const PeerAddress&) = default;
};
Result<PeerAddress> parse_peer_address(std::string_view text);

// A model's BLAKE3 hash: 64 lower-case hexadecimal digits, or unpadded base32 of either case.
Result<Hash32> parse_model_hash(std::string_view text);

// The ring command's words.
Result<std::uint32_t> parse_backend_word(std::string_view text);   // Backend number
Result<std::uint32_t> parse_kv_cache_type(std::string_view text);  // 0 f16, 1 q8_0, 2 q4_0
Result<std::uint32_t> parse_wire_format(std::string_view text);    // 0 f32, 1 f16, 2 bf16, 3 f8

// Unpadded base32 (RFC 4648 alphabet), letters of either case.
std::optional<std::vector<std::uint8_t>> from_base32_unpadded(std::string_view text);

// A daily window of a budget as the command line gives it ("19:00-08:00").
struct HoursSpan {
  std::uint32_t start_minute = 0;
  std::uint32_t end_minute = 0;
  std::uint32_t weekdays = 0;
  friend bool operator==(const HoursSpan&, const HoursSpan&) = default;
};
// "H:M": minutes since midnight. Hours above 23 and minutes above 59 pass; a time whose minute
// count does not fit 32 bits is refused.
Result<std::uint32_t> parse_time_of_day(std::string_view text);
Result<HoursSpan> parse_hours_window(std::string_view text);

// The control API's key from TAVRIN_API_KEY; without one, only a loopback address may serve.
Result<std::optional<std::string>> api_key_from_env(const SocketAddress& api);

}  // namespace tavrin::cli

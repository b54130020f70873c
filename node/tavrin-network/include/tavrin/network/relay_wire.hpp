#pragma once
// The relay protocol of our endpoint, over UDP to the relay's host and port. Every message
// starts with "TVR1" and a type byte:
//   1 register   client -> relay: node id (32), Unix ms (8, LE), relay address length (1), relay
//   address,
//                signature (64), token length (2, LE), token
//                the signature is the node key's over "tavrin relay register\0", node id, Unix ms,
//                the address length and the address: the relay's own "host:port"
//                (Relay::address()), so that a registration taken from one relay cannot be replayed
//                at another
//   2 registered relay -> client: the Unix ms of the register it answers (8, LE)
//   3 send       client -> relay: destination node id (32), one QUIC datagram
//   4 deliver    relay -> client: source node id (32), one QUIC datagram
//   5 refused    relay -> client: a reason text
//   6 observed   relay -> client, after "registered": the Unix ms of the register it answers (8,
//                LE) and the client's address as the relay sees it (a socket address, below): the
//                outside address that a router in front of the client gave it. A client that
//                knows no type 6 passes it over.
// A socket address on the wire: its family (4 or 6, one byte), the address (4 or 16 bytes), the
// port (2, LE).
// A relay forwards "send" only from an address that registered (in the last 30 s) and only to a
// node registered with it; the QUIC handshake inside still proves both ends to each other.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "tavrin/common/encoding.hpp"
#include "tavrin/common/error.hpp"
#include "tavrin/network/endpoint.hpp"
#include "tavrin/network/identity.hpp"

namespace tavrin::network::relay_wire {

enum class Type : std::uint8_t {
  register_node = 1,
  registered = 2,
  send = 3,
  deliver = 4,
  refused = 5,
  observed = 6
};

inline constexpr std::size_t kHeaderSize = 5;
inline constexpr std::size_t kAddressedHeaderSize = kHeaderSize + 32;
inline constexpr std::int64_t kRegisterFreshnessMs = 60'000;

inline constexpr std::size_t kMaxRelayAddress = 255;
inline constexpr std::string_view kForAnotherRelay = "a registration for another relay";

struct Register {
  NodeId id;
  std::int64_t unix_ms = 0;
  std::string relay;  // the relay address it was signed for
  std::string token;
};

// The type of a relay message, or none when it does not start with the magic.
std::optional<Type> message_type(std::span<const std::uint8_t> message);

// A registration at the relay with this address (cut to kMaxRelayAddress bytes).
Bytes make_register(const NodeKey& key, std::string_view relay_address, std::int64_t unix_ms,
                    std::string_view token);
// Checks that the registration names one of the relay's own addresses ("a registration for
// another relay" otherwise), that unix_ms lies within kRegisterFreshnessMs of now_ms, and the
// signature.
Result<Register> read_register(std::span<const std::uint8_t> message, std::int64_t now_ms,
                               std::span<const std::string> relay_addresses);

Bytes make_registered(std::int64_t unix_ms);
std::optional<std::int64_t> read_registered(std::span<const std::uint8_t> message);

// "send" and "deliver": a node id and a datagram. write_addressed_header fills the first
// kAddressedHeaderSize bytes of a buffer.
void write_addressed_header(std::uint8_t* out, Type type, const NodeId& id);
struct Addressed {
  NodeId id;
  std::span<const std::uint8_t> payload;
};
std::optional<Addressed> read_addressed(std::span<const std::uint8_t> message);

Bytes make_refused(std::string_view reason);

// A socket address: appended to `out`; read from the front of `in`, which it then leaves after
// the address (none for a short or unknown one). An IPv4 address mapped into IPv6 is written as
// IPv4.
void put_socket_addr(Bytes& out, const SocketAddr& addr);
std::optional<SocketAddr> take_socket_addr(std::span<const std::uint8_t>& in);

struct Observed {
  std::int64_t unix_ms = 0;
  SocketAddr addr;
};
Bytes make_observed(std::int64_t unix_ms, const SocketAddr& addr);
std::optional<Observed> read_observed(std::span<const std::uint8_t> message);

}  // namespace tavrin::network::relay_wire

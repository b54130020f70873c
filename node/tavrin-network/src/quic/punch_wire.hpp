#pragma once
// The messages with which two endpoints that meet through a relay look for a direct path past the
// routers in front of them. Each starts with 0x00 "TVP" and a type byte:
//   1 call  through the relay: the sender's addresses, to be pinged at once; `answer` set on the
//           call that answers another (which is never answered in turn)
//   2 ping  directly to one of the peer's addresses
//   3 pong  directly back to where the ping came from, with that address (the ping's sender as
//           this side sees it: its outside address)
// Then: the sender's node id (32), the receiver's (32), the exchange's id (12), a flags byte (bit
// 0: `answer`), the number of addresses (1) and the addresses (relay_wire's socket address form),
// then anything a later version adds, then the sender's signature (64) over all that came before
// and a context text. A QUIC packet never starts with a byte whose 0x40 bit is clear, so no one
// mistakes these messages for QUIC, and an endpoint that does not know them drops them.
#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "tavrin/common/encoding.hpp"
#include "tavrin/network/endpoint.hpp"
#include "tavrin/network/identity.hpp"

namespace tavrin::network::detail::punch_wire {

enum class Type : std::uint8_t { call = 1, ping = 2, pong = 3 };

// Addresses in one message at most (more are not written, and not read).
inline constexpr std::size_t kMaxAddresses = 8;

using ExchangeId = std::array<std::uint8_t, 12>;

struct Message {
  Type type = Type::call;
  NodeId from;
  NodeId to;
  ExchangeId exchange{};
  bool answer = false;
  std::vector<SocketAddr> addresses;
};

// Whether a datagram is one of these messages (by its first bytes; not yet checked).
bool is_punch(std::span<const std::uint8_t> datagram);

// The message signed with `key` (whose id is the sender's; `message.from` is not read).
Bytes make(const NodeKey& key, const Message& message);
// The message, once its signature by its sender holds; none for anything else.
std::optional<Message> read(std::span<const std::uint8_t> datagram);

ExchangeId new_exchange_id();

}  // namespace tavrin::network::detail::punch_wire

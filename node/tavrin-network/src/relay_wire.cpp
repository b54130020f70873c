// The relay protocol's messages, written and read.
#include "tavrin/network/relay_wire.hpp"

#include <algorithm>
#include <boost/endian/conversion.hpp>
#include <cstring>

namespace tavrin::network::relay_wire {
namespace {

constexpr std::uint8_t kMagic[4] = {'T', 'V', 'R', '1'};
// The explicit length of 22 keeps the closing zero byte in the view; taken from the literal alone,
// it would stop after the 21 characters before it.
constexpr std::string_view kRegisterContext{"tavrin relay register\0", 22};

void put_header(Bytes& out, Type type) {
  out.insert(out.end(), kMagic, kMagic + 4);
  out.push_back(static_cast<std::uint8_t>(type));
}
void put_u64(Bytes& out, std::uint64_t v) {
  std::uint8_t b[8];
  boost::endian::store_little_u64(b, v);
  out.insert(out.end(), b, b + 8);
}
// Builds the bytes under the signature: context, id, time, one length byte, relay address.
// make_register signs them and read_register rebuilds them from the fields it parsed, so a change
// here has to suit both. The context keeps a signature made with the same key for another purpose
// from passing as a registration.
Bytes signed_text(const NodeId& id, std::int64_t unix_ms, std::string_view relay) {
  Bytes text(kRegisterContext.begin(), kRegisterContext.end());
  text.insert(text.end(), id.bytes.begin(), id.bytes.end());
  put_u64(text, static_cast<std::uint64_t>(unix_ms));
  // The length has one byte, so the address must not exceed 255 bytes.
  text.push_back(static_cast<std::uint8_t>(relay.size()));
  text.insert(text.end(), relay.begin(), relay.end());
  return text;
}

}  // namespace

// An empty result compares unequal to every Type, so the readers below check size, magic and kind
// with a single comparison.
std::optional<Type> message_type(std::span<const std::uint8_t> message) {
  if (message.size() < kHeaderSize || std::memcmp(message.data(), kMagic, 4) != 0)
    return std::nullopt;
  std::uint8_t t = message[4];
  if (t < 1 || t > 6) return std::nullopt;
  return static_cast<Type>(t);
}

Bytes make_register(const NodeKey& key, std::string_view relay_address, std::int64_t unix_ms,
                    std::string_view token) {
  // The address is cut once, before both uses, so that the message and the signed text carry the
  // same bytes.
  const std::string_view relay = relay_address.substr(0, kMaxRelayAddress);
  Bytes out;
  put_header(out, Type::register_node);
  out.insert(out.end(), key.id().bytes.begin(), key.id().bytes.end());
  put_u64(out, static_cast<std::uint64_t>(unix_ms));
  out.push_back(static_cast<std::uint8_t>(relay.size()));
  out.insert(out.end(), relay.begin(), relay.end());
  auto sig = key.sign(signed_text(key.id(), unix_ms, relay));
  out.insert(out.end(), sig.begin(), sig.end());
  // The token's length has two bytes, so a longer token is cut without an error: of 70,000 bytes,
  // 65,535 are sent.
  std::size_t n = std::min<std::size_t>(token.size(), 0xffff);
  std::uint8_t len[2];
  boost::endian::store_little_u16(len, static_cast<std::uint16_t>(n));
  out.insert(out.end(), len, len + 2);
  out.insert(out.end(), token.begin(), token.begin() + static_cast<std::ptrdiff_t>(n));
  return out;
}

Result<Register> read_register(std::span<const std::uint8_t> m, std::int64_t now_ms,
                               std::span<const std::string> relay_addresses) {
  constexpr std::size_t address_at = kHeaderSize + 32 + 8;
  if (message_type(m) != Type::register_node || m.size() < address_at + 1)
    return fail("a short register message");
  const std::size_t address_len = m[address_at];
  // With a header of 5 bytes, address_at is 45. A 10-byte address then gives 45 + 1 + 10 + 64 + 2
  // = 122, the token's length sits at offset 120, and a 3-byte token makes 125 the only accepted
  // size.
  const std::size_t fixed = address_at + 1 + address_len + 64 + 2;
  // The address length came from the sender, so the size is checked again before anything behind
  // the address is read.
  if (m.size() < fixed) return fail("a short register message");
  const std::size_t token_len = boost::endian::load_little_u16(m.data() + fixed - 2);
  if (m.size() != fixed + token_len) return fail("a register message of the wrong length");
  auto id = node_id_from_bytes(m.subspan(kHeaderSize, 32));
  if (!id) return std::unexpected(id.error());
  Register r;
  r.id = *id;
  r.unix_ms =
      static_cast<std::int64_t>(boost::endian::load_little_u64(m.data() + kHeaderSize + 32));
  r.relay.assign(reinterpret_cast<const char*>(m.data() + address_at + 1), address_len);
  // The address is compared byte for byte, so another spelling of the same relay is refused too.
  if (std::find(relay_addresses.begin(), relay_addresses.end(), r.relay) == relay_addresses.end())
    return fail(std::string(kForAnotherRelay));
  // The window is open to both sides, because the sender's clock may run behind or ahead; a time
  // exactly on either limit still passes.
  if (r.unix_ms < now_ms - kRegisterFreshnessMs || r.unix_ms > now_ms + kRegisterFreshnessMs)
    return fail("a register message out of time");
  // The signature is checked after the cheaper tests. The id comes from the message itself, so
  // success proves that the sender holds that id's key; whether the node is welcome, and what its
  // token is worth, is left to the caller.
  if (!verify_signature(r.id, signed_text(r.id, r.unix_ms, r.relay),
                        m.subspan(address_at + 1 + address_len, 64)))
    return fail("a register message with a bad signature");
  r.token.assign(reinterpret_cast<const char*>(m.data() + fixed), token_len);
  return r;
}

Bytes make_registered(std::int64_t unix_ms) {
  Bytes out;
  put_header(out, Type::registered);
  put_u64(out, static_cast<std::uint64_t>(unix_ms));
  return out;
}

std::optional<std::int64_t> read_registered(std::span<const std::uint8_t> m) {
  if (message_type(m) != Type::registered || m.size() != kHeaderSize + 8) return std::nullopt;
  return static_cast<std::int64_t>(boost::endian::load_little_u64(m.data() + kHeaderSize));
}

// Writes into the caller's buffer, which must have room for the header and the 32 id bytes; the
// payload follows directly behind them.
void write_addressed_header(std::uint8_t* out, Type type, const NodeId& id) {
  std::memcpy(out, kMagic, 4);
  out[4] = static_cast<std::uint8_t>(type);
  std::memcpy(out + kHeaderSize, id.bytes.data(), 32);
}

std::optional<Addressed> read_addressed(std::span<const std::uint8_t> m) {
  auto t = message_type(m);
  // A message that ends with the id has no payload and is refused, so a returned payload has at
  // least one byte.
  if ((t != Type::send && t != Type::deliver) || m.size() <= kAddressedHeaderSize)
    return std::nullopt;
  Addressed a;
  std::memcpy(a.id.bytes.data(), m.data() + kHeaderSize, 32);
  // The payload is a view into the message, not a copy, so the message's buffer must outlive it.
  a.payload = m.subspan(kAddressedHeaderSize);
  return a;
}

Bytes make_refused(std::string_view reason) {
  Bytes out;
  put_header(out, Type::refused);
  // The reason has no length of its own: it runs to the end of the message.
  out.insert(out.end(), reason.begin(), reason.end());
  return out;
}

void put_socket_addr(Bytes& out, const SocketAddr& addr) {
  auto ip = addr.address();
  // An IPv4 address that a dual-stack socket reports in its IPv6-mapped form is turned back, so
  // one address has one encoding.
  if (ip.is_v6() && ip.to_v6().is_v4_mapped())
    ip = asio::ip::make_address_v4(asio::ip::v4_mapped, ip.to_v6());
  if (ip.is_v4()) {
    out.push_back(4);
    auto b = ip.to_v4().to_bytes();
    out.insert(out.end(), b.begin(), b.end());
  } else {
    out.push_back(6);
    auto b = ip.to_v6().to_bytes();
    out.insert(out.end(), b.begin(), b.end());
  }
  std::uint8_t port[2];
  boost::endian::store_little_u16(port, addr.port());
  out.insert(out.end(), port, port + 2);
}

// Moves `in` past the address only on success; on failure it stays where it was.
std::optional<SocketAddr> take_socket_addr(std::span<const std::uint8_t>& in) {
  if (in.empty() || (in[0] != 4 && in[0] != 6)) return std::nullopt;
  const std::size_t len = in[0] == 4 ? 4 : 16;
  // The whole entry is 1 + 4 + 2 = 7 bytes for IPv4 and 1 + 16 + 2 = 19 for IPv6.
  if (in.size() < 1 + len + 2) return std::nullopt;
  asio::ip::address ip;
  if (len == 4) {
    asio::ip::address_v4::bytes_type b;
    std::memcpy(b.data(), in.data() + 1, 4);
    ip = asio::ip::address_v4(b);
  } else {
    asio::ip::address_v6::bytes_type b;
    std::memcpy(b.data(), in.data() + 1, 16);
    ip = asio::ip::address_v6(b);
  }
  const std::uint16_t port = boost::endian::load_little_u16(in.data() + 1 + len);
  in = in.subspan(1 + len + 2);
  return SocketAddr(ip, port);
}

Bytes make_observed(std::int64_t unix_ms, const SocketAddr& addr) {
  Bytes out;
  put_header(out, Type::observed);
  put_u64(out, static_cast<std::uint64_t>(unix_ms));
  put_socket_addr(out, addr);
  return out;
}

std::optional<Observed> read_observed(std::span<const std::uint8_t> m) {
  if (message_type(m) != Type::observed || m.size() < kHeaderSize + 8) return std::nullopt;
  Observed o;
  o.unix_ms = static_cast<std::int64_t>(boost::endian::load_little_u64(m.data() + kHeaderSize));
  auto rest = m.subspan(kHeaderSize + 8);
  auto addr = take_socket_addr(rest);
  if (!addr) return std::nullopt;
  o.addr = *addr;
  return o;
}

}  // namespace tavrin::network::relay_wire

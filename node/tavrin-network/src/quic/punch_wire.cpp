// The messages of the search for a direct path, written and read.
#include "quic/punch_wire.hpp"

#include <sodium.h>

#include <cstring>
#include <string_view>

#include "tavrin/network/relay_wire.hpp"

namespace tavrin::network::detail::punch_wire {
namespace {

// Turns a Message into a signed datagram and back. make() writes the fields in a fixed order and
// signs them behind a context text; read() checks size and type, then the signature, and only then
// takes the addresses. Both sides build the signed bytes with signed_text(), so a change there or
// in the layout makes signatures fail between differing nodes.
constexpr std::uint8_t kMagic[4] = {0x00, 'T', 'V', 'P'};
constexpr std::size_t kHeaderSize = 5;
// This is 83 bytes, with the flags at offset 81 and the address count at 82; with the signature,
// the shortest message is 147 bytes.
constexpr std::size_t kFixedSize = kHeaderSize + 32 + 32 + 12 + 1 + 1;
constexpr std::size_t kSignatureSize = 64;
// The explicit length of 19 keeps the closing zero byte, which a plain literal would lose.
constexpr std::string_view kContext{"tavrin direct path\0", 19};

Bytes signed_text(std::span<const std::uint8_t> body) {
  Bytes text(kContext.begin(), kContext.end());
  text.insert(text.end(), body.begin(), body.end());
  return text;
}

}  // namespace

bool is_punch(std::span<const std::uint8_t> d) {
  return d.size() >= kHeaderSize && std::memcmp(d.data(), kMagic, 4) == 0;
}

Bytes make(const NodeKey& key, const Message& m) {
  Bytes out(kMagic, kMagic + 4);
  out.push_back(static_cast<std::uint8_t>(m.type));
  out.insert(out.end(), key.id().bytes.begin(), key.id().bytes.end());
  out.insert(out.end(), m.to.bytes.begin(), m.to.bytes.end());
  out.insert(out.end(), m.exchange.begin(), m.exchange.end());
  out.push_back(m.answer ? 1 : 0);
  // Capped before the count is written, so the count byte matches the addresses that follow.
  const std::size_t n = std::min(m.addresses.size(), kMaxAddresses);
  out.push_back(static_cast<std::uint8_t>(n));
  for (std::size_t i = 0; i < n; ++i) relay_wire::put_socket_addr(out, m.addresses[i]);
  auto sig = key.sign(signed_text(out));
  out.insert(out.end(), sig.begin(), sig.end());
  return out;
}

std::optional<Message> read(std::span<const std::uint8_t> d) {
  if (!is_punch(d) || d.size() < kFixedSize + kSignatureSize) return std::nullopt;
  const std::uint8_t type = d[4];
  if (type < 1 || type > 3) return std::nullopt;
  Message m;
  m.type = static_cast<Type>(type);
  auto from = node_id_from_bytes(d.subspan(kHeaderSize, 32));
  if (!from) return std::nullopt;
  m.from = *from;
  std::memcpy(m.to.bytes.data(), d.data() + kHeaderSize + 32, 32);
  std::memcpy(m.exchange.data(), d.data() + kHeaderSize + 64, m.exchange.size());
  m.answer = (d[kFixedSize - 2] & 1) != 0;
  const std::size_t count = d[kFixedSize - 1];
  const auto body = d.first(d.size() - kSignatureSize);
  if (!verify_signature(m.from, signed_text(body), d.last(kSignatureSize))) return std::nullopt;
  // Bytes left after the addresses are signed but ignored, which leaves room for additions.
  auto rest = body.subspan(kFixedSize);
  for (std::size_t i = 0; i < count && i < kMaxAddresses; ++i) {
    auto addr = relay_wire::take_socket_addr(rest);
    if (!addr) return std::nullopt;
    m.addresses.push_back(*addr);
  }
  return m;
}

ExchangeId new_exchange_id() {
  ExchangeId id;
  randombytes_buf(id.data(), id.size());
  return id;
}

}  // namespace tavrin::network::detail::punch_wire

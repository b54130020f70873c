// The gate of incoming handshakes: Retry tokens and the counts of half-open handshakes.
#include "quic/handshake_gate.hpp"

#include <ngtcp2/ngtcp2_crypto.h>
#include <sodium.h>

namespace tavrin::network::detail {

std::string handshake_source(const SocketAddr& from, const std::optional<NodeId>& relay_src) {
  if (relay_src)
    return "r" + std::string(reinterpret_cast<const char*>(relay_src->bytes.data()),
                             relay_src->bytes.size());
  auto ip = from.address();
  if (ip.is_v6() && ip.to_v6().is_v4_mapped())
    ip = asio::ip::make_address_v4(asio::ip::v4_mapped, ip.to_v6());
  if (ip.is_v4()) {
    auto b = ip.to_v4().to_bytes();
    return "4" + std::string(b.begin(), b.end());
  }
  auto b = ip.to_v6().to_bytes();
  return "6" + std::string(b.begin(), b.begin() + 8);
}

HandshakeGate::HandshakeGate() { randombytes_buf(secret_.data(), secret_.size()); }

std::size_t HandshakeGate::half_open_from(const std::string& source) const {
  auto it = by_source_.find(source);
  return it == by_source_.end() ? 0 : it->second;
}

HandshakeGate::Verdict HandshakeGate::retry(const ngtcp2_pkt_hd& hd, const SocketAddr& from,
                                            Timestamp now) const {
  Verdict v;
  ngtcp2_cid scid;
  scid.datalen = kCidLen;
  randombytes_buf(scid.data, scid.datalen);
  std::array<std::uint8_t, NGTCP2_CRYPTO_MAX_RETRY_TOKENLEN> token{};
  auto tokenlen = ngtcp2_crypto_generate_retry_token(
      token.data(), secret_.data(), secret_.size(), hd.version,
      reinterpret_cast<const ngtcp2_sockaddr*>(from.data()),
      static_cast<ngtcp2_socklen>(from.size()), &scid, &hd.dcid, now);
  if (tokenlen < 0) return v;
  Bytes packet(NGTCP2_MAX_UDP_PAYLOAD_SIZE);
  auto n = ngtcp2_crypto_write_retry(packet.data(), packet.size(), hd.version, &hd.scid, &scid,
                                     &hd.dcid, token.data(), static_cast<std::size_t>(tokenlen));
  if (n <= 0) return v;
  packet.resize(static_cast<std::size_t>(n));
  v.kind = Verdict::Kind::retry;
  v.retry = std::move(packet);
  return v;
}

HandshakeGate::Verdict HandshakeGate::check(const ngtcp2_pkt_hd& hd, const SocketAddr& from,
                                            const std::optional<NodeId>& relay_src, Timestamp now) {
  Verdict v;
  const std::size_t from_source = half_open_from(handshake_source(from, relay_src));
  const bool has_token = hd.token.len > 0 && hd.token.base[0] == NGTCP2_CRYPTO_TOKEN_MAGIC_RETRY;
  if (has_token) {
    // Retries go out on direct paths only, so a token through a relay is forged.
    if (relay_src) return v;
    ngtcp2_cid odcid;
    if (ngtcp2_crypto_verify_retry_token(
            &odcid, hd.token.base, hd.token.len, secret_.data(), secret_.size(), hd.version,
            reinterpret_cast<const ngtcp2_sockaddr*>(from.data()),
            static_cast<ngtcp2_socklen>(from.size()), &hd.dcid,
            std::chrono::duration_cast<std::chrono::nanoseconds>(kRetryTokenLifetime).count(),
            now) != 0)
      return v;
    v.original_dcid = odcid;
  } else if (relay_src) {
    // The relay vouches for the sending node: no Retry (whose token would name the relay's
    // address), only its own small share.
    if (from_source >= kUnprovenPerSource) return v;
  } else if (half_open() >= kRetryAbove || from_source >= kUnprovenPerSource) {
    return retry(hd, from, now);
  }
  if (half_open() >= kMaxHalfOpen || from_source >= kMaxHalfOpenPerSource) return Verdict{};
  v.kind = Verdict::Kind::admit;
  return v;
}

void HandshakeGate::opened(const ConnState& c, std::string source) {
  auto [it, added] = by_conn_.emplace(&c, std::move(source));
  if (added) ++by_source_[it->second];
}

void HandshakeGate::settled(const ConnState& c) {
  auto it = by_conn_.find(&c);
  if (it == by_conn_.end()) return;
  if (auto s = by_source_.find(it->second); s != by_source_.end() && --s->second == 0)
    by_source_.erase(s);
  by_conn_.erase(it);
}

}  // namespace tavrin::network::detail

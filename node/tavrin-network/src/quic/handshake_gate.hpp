#pragma once
// The gate of incoming handshakes. A half-open handshake holds a connection and a TLS session,
// and anyone can send Initial packets from forged addresses, so their number is bounded: above a
// few half-open handshakes in all, or a few from one source, a client is answered with a Retry
// and taken only once it comes back with the token, which proves that it receives at its address.
// Proven handshakes are capped too, in all and per source.
#include <ngtcp2/ngtcp2.h>

#include <array>
#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <unordered_map>

#include "quic/connection.hpp"

namespace tavrin::network::detail {

// Half-open handshakes taken without a Retry, in all and from one source.
inline constexpr std::size_t kRetryAbove = 16;
inline constexpr std::size_t kUnprovenPerSource = 4;
// Half-open handshakes at most, in all and from one source, proven or not.
inline constexpr std::size_t kMaxHalfOpen = 256;
inline constexpr std::size_t kMaxHalfOpenPerSource = 16;
// How long a Retry token is honoured.
inline constexpr std::chrono::seconds kRetryTokenLifetime{10};

// A handshake's source: the IPv4 address, the /64 of an IPv6 address, or the node a relay says
// the packets come from.
std::string handshake_source(const SocketAddr& from, const std::optional<NodeId>& relay_src);

class HandshakeGate {
 public:
  HandshakeGate();  // with a token secret of its own

  struct Verdict {
    enum class Kind { admit, retry, drop };
    Kind kind = Kind::drop;
    std::optional<ngtcp2_cid> original_dcid;  // admit with a valid token: the client's first id
    Bytes retry;                              // retry: the packet to send back
  };
  // What to do with a client's first packet (its header `hd`) from `from`.
  Verdict check(const ngtcp2_pkt_hd& hd, const SocketAddr& from,
                const std::optional<NodeId>& relay_src, Timestamp now);

  // A server connection began its handshake from `source`; settled() once it is established or
  // ended (again and for unknown connections it does nothing).
  void opened(const ConnState& c, std::string source);
  void settled(const ConnState& c);

  std::size_t half_open() const { return by_conn_.size(); }
  std::size_t half_open_from(const std::string& source) const;

 private:
  Verdict retry(const ngtcp2_pkt_hd& hd, const SocketAddr& from, Timestamp now) const;

  std::array<std::uint8_t, 32> secret_{};
  std::unordered_map<const ConnState*, std::string> by_conn_;
  std::unordered_map<std::string, std::size_t> by_source_;
};

}  // namespace tavrin::network::detail

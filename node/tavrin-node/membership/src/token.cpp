/*
 * Issues and checks the signed tokens by which a cluster key grants a node its rights, and
 * converts the keys, addresses and sealed key record used around them. A cluster id is itself the
 * Ed25519 public key, so checking a token needs no secret, just the id, the node, the token and
 * the revocation list. Issuing and verifying must agree byte for byte on the layout below, because
 * the signature covers the version and the whole block. Refusals come back as Result errors, while
 * a failed libsodium start aborts the process.
 */
#include "tavrin/membership/token.hpp"

#include <sodium.h>

#include <boost/endian/conversion.hpp>
#include <cstdlib>
#include <cstring>
#include <nlohmann/json.hpp>

#include "tavrin/types/socket_address.hpp"

namespace tavrin::membership {

namespace {

void ensure_sodium() {
  // The local static runs sodium_init once even when several threads arrive together; a return of
  // 1 means already initialised and counts as ready.
  static const bool ready = sodium_init() >= 0;
  if (!ready) std::abort();
}

// Token bytes, our own compact format:
//   token     = version(1) = 0x01 | block | signature(64)
//   block     = cluster id(32) | node id(32) | issued(8, big-endian two's complement)
//               | right count(1) | right count x (length(1) | right text)
//   signature = Ed25519 by the cluster key over version | block
// The revocation id of the (single) block is BLAKE2b-256 of its signature, so it is fixed by the
// signed bytes and differs for every issued token.
constexpr std::uint8_t kTokenVersion = 1;
constexpr std::size_t kFixedBlock = 32 + 32 + 8 + 1;

std::string token_error(std::string_view reason) {
  return "membership token: " + std::string(reason);
}

Bytes revocation_id_of(std::span<const std::uint8_t> signature) {
  Bytes id(32);
  crypto_generichash(id.data(), id.size(), signature.data(), signature.size(), nullptr, 0);
  return id;
}

}  // namespace

std::string key_to_text(std::span<const std::uint8_t> key) { return to_hex(key); }

Result<void> check_ed25519_public_key(std::span<const std::uint8_t> bytes) {
  ensure_sodium();
  if (bytes.size() != 32) return fail("not 32 bytes");
  // The call reads exactly 32 bytes, so the size check must come first. Besides points off the
  // curve it refuses non-canonical encodings and points of small order.
  if (crypto_core_ed25519_is_valid_point(bytes.data()) != 1)
    return fail("not a valid Ed25519 public key");
  return {};
}

Result<ClusterId> parse_cluster_id(std::span<const std::uint8_t> bytes) {
  if (bytes.size() != 32) return fail("cluster id: not 32 bytes");
  if (auto ok = check_ed25519_public_key(bytes); !ok)
    return fail("cluster id: " + ok.error().message);
  ClusterId id;
  std::memcpy(id.bytes.data(), bytes.data(), 32);
  return id;
}

ClusterKey ClusterKey::generate() {
  ensure_sodium();
  ClusterKey k;
  crypto_sign_keypair(k.id_.bytes.data(), k.sk_.data());
  return k;
}

ClusterKey ClusterKey::from_secret(std::span<const std::uint8_t, 32> secret) {
  ensure_sodium();
  ClusterKey k;
  // The key pair is derived from the seed alone, so the same 32 bytes give the same cluster id
  // each time.
  crypto_sign_seed_keypair(k.id_.bytes.data(), k.sk_.data(), secret.data());
  return k;
}

ClusterKey::ClusterKey(const ClusterKey& o) : sk_(o.sk_), id_(o.id_) {}
ClusterKey& ClusterKey::operator=(const ClusterKey& o) {
  sk_ = o.sk_;
  id_ = o.id_;
  return *this;
}
// Each copy holds its own secret bytes and wipes them here; sodium_memzero is used because a plain
// memset before destruction may be optimised away.
ClusterKey::~ClusterKey() { sodium_memzero(sk_.data(), sk_.size()); }

SecretKey cluster_key_secret_bytes(const ClusterKey& key) {
  SecretKey seed;
  // The 64-byte signing key is the seed followed by the public key. Only the seed is returned,
  // which is what from_secret takes to rebuild the pair.
  crypto_sign_ed25519_sk_to_seed(seed.bytes.data(), key.signing_key().data());
  return seed;
}

std::string_view right_text(MemberRight right) {
  switch (right) {
    case MemberRight::Node: return "node";
    case MemberRight::User: return "user";
    case MemberRight::Admin: return "admin";
  }
  return "node";
}

std::optional<MemberRight> right_of_text(std::string_view text) {
  if (text == "node") return MemberRight::Node;
  if (text == "user") return MemberRight::User;
  if (text == "admin") return MemberRight::Admin;
  return std::nullopt;
}

Result<Bytes> issue_membership_token(const ClusterKey& key, const NodeId& node,
                                     const std::vector<MemberRight>& rights,
                                     std::int64_t issued_unix_s) {
  ensure_sodium();
  // The count is stored in one byte: 255 still fits, while 256 would be written as 0.
  if (rights.size() > 255) return fail(token_error("too many rights"));
  Bytes out;
  // Six bytes per right is the upper bound, one length byte plus the five letters of "admin".
  out.reserve(1 + kFixedBlock + rights.size() * 6 + crypto_sign_BYTES);
  out.push_back(kTokenVersion);
  out.insert(out.end(), key.id().bytes.begin(), key.id().bytes.end());
  out.insert(out.end(), node.bytes.begin(), node.bytes.end());
  std::uint8_t issued[8];
  boost::endian::store_big_u64(issued, static_cast<std::uint64_t>(issued_unix_s));
  out.insert(out.end(), issued, issued + 8);
  out.push_back(static_cast<std::uint8_t>(rights.size()));
  for (MemberRight r : rights) {
    const std::string_view t = right_text(r);
    out.push_back(static_cast<std::uint8_t>(t.size()));
    out.insert(out.end(), t.begin(), t.end());
  }
  // Taken before the resize, this marks both the end of the signed bytes and the start of the
  // signature. The pointers below are read after the resize, which may move the buffer.
  const std::size_t signed_len = out.size();
  out.resize(signed_len + crypto_sign_BYTES);
  if (crypto_sign_detached(out.data() + signed_len, nullptr, out.data(), signed_len,
                           key.signing_key().data()) != 0)
    return fail(token_error("signing failed"));
  return out;
}

Result<Membership> verify_membership_token(const ClusterId& cluster, const NodeId& node,
                                           std::span<const std::uint8_t> token,
                                           const RevokedList& revoked) {
  ensure_sodium();
  // Parse the layout, every length checked against what is left.
  if (token.size() < 1 + kFixedBlock + crypto_sign_BYTES)
    return fail(token_error("malformed token (too short)"));
  if (token[0] != kTokenVersion)
    return fail(token_error("unsupported token version " + std::to_string(token[0])));
  // The length check above leaves at least 74 bytes here, so the count at offset 73 can be read.
  const std::size_t signed_len = token.size() - crypto_sign_BYTES;
  std::size_t pos = 1 + 64 + 8;
  const std::size_t count = token[pos++];
  std::vector<std::string_view> texts;
  for (std::size_t i = 0; i < count; ++i) {
    if (pos >= signed_len) return fail(token_error("malformed token (truncated rights)"));
    const std::size_t len = token[pos++];
    // At this point pos is at most signed_len, so the subtraction cannot wrap. Comparing with what
    // is left also avoids an overflowing pos + len.
    if (len > signed_len - pos) return fail(token_error("malformed token (truncated rights)"));
    // The views point into the caller's token and are used only within this call.
    texts.emplace_back(reinterpret_cast<const char*>(token.data() + pos), len);
    pos += len;
  }
  // The rights must end exactly where the signature starts. With no rights, pos stays 74 and the
  // whole token is 138 bytes.
  if (pos != signed_len) return fail(token_error("malformed token (trailing bytes)"));
  const auto signature = token.subspan(signed_len);
  if (crypto_sign_verify_detached(signature.data(), token.data(), signed_len,
                                  cluster.bytes.data()) != 0)
    return fail(token_error("invalid signature"));

  Membership m;
  m.node = node;
  m.revocation_ids.push_back(revocation_id_of(signature));
  // Revocation is tested before the ids are compared, so a revoked token is reported as revoked
  // even when another node presents it.
  for (const Bytes& id : m.revocation_ids)
    if (revoked.contains(to_hex(id))) return fail(token_error("revoked"));

  if (std::memcmp(token.data() + 1, cluster.bytes.data(), 32) != 0 ||
      std::memcmp(token.data() + 33, node.bytes.data(), 32) != 0)
    return fail(token_error("issued to another device or cluster"));

  // Walking the known rights in a fixed order makes the result independent of the token's order,
  // drops repeats and ignores unknown texts: admin, node, node becomes Node, Admin.
  for (MemberRight r : {MemberRight::Node, MemberRight::User, MemberRight::Admin})
    for (std::string_view t : texts)
      if (t == right_text(r)) {
        m.rights.push_back(r);
        break;
      }
  return m;
}

std::string socket_addr_text(const SocketAddr& addr) {
  const auto ip = addr.address();
  const std::string port = std::to_string(addr.port());
  // The brackets keep the port's colon apart from those of an IPv6 address.
  if (ip.is_v6()) return "[" + ip.to_string() + "]:" + port;
  return ip.to_string() + ":" + port;
}

Result<SocketAddr> parse_socket_addr(std::string_view text) {
  auto parsed = tavrin::parse_socket_address(text);
  if (!parsed) return std::unexpected(parsed.error());
  boost::system::error_code ec;
  auto ip = boost::asio::ip::make_address(parsed->address_text(), ec);
  if (ec) return fail(ErrorKind::Invalid, std::string(kBadSocketAddress));
  return SocketAddr(ip, parsed->port);
}

Result<std::vector<SocketAddr>> parse_ticket_addresses(const std::vector<std::string>& texts) {
  std::vector<SocketAddr> out;
  out.reserve(texts.size());
  for (const std::string& t : texts) {
    auto a = parse_socket_addr(t);
    // One bad address refuses the whole list; the good ones before it are not returned.
    if (!a) return fail("ticket address: " + a.error().message);
    out.push_back(*a);
  }
  return out;
}

std::string serialize_sealed_cluster_key(const SealedClusterKey& s) {
  // The ordered variant keeps the keys in the order of insertion, where plain nlohmann::json would
  // sort them by name.
  nlohmann::ordered_json j;
  j["v"] = s.v;
  j["cluster"] = s.cluster;
  j["rounds"] = s.rounds;
  j["salt"] = s.salt;
  j["nonce"] = s.nonce;
  j["sealed"] = s.sealed;
  return j.dump(2);
}

}  // namespace tavrin::membership

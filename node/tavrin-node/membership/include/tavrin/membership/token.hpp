#pragma once
// The cluster key, membership tokens signed with it, and the text forms of keys and addresses.
#include <array>
#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/ip/udp.hpp>

#include "tavrin/common/encoding.hpp"
#include "tavrin/common/error.hpp"
#include "tavrin/types/cluster_id.hpp"
#include "tavrin/types/node_id.hpp"
#include "tavrin/types/secret_key.hpp"

namespace tavrin::membership {

using SocketAddr = boost::asio::ip::udp::endpoint;

// 64 lowercase hex digits of a key or id; also the display form of node and cluster ids.
std::string key_to_text(std::span<const std::uint8_t> key);

// True when the 32 bytes decode to a point of the Ed25519 curve usable as a verifying key.
Result<void> check_ed25519_public_key(std::span<const std::uint8_t> bytes);

// Exactly 32 bytes that are a valid key; errors read "cluster id: <reason>".
Result<ClusterId> parse_cluster_id(std::span<const std::uint8_t> bytes);

// The cluster's signing key. The secret half never leaves this object except through
// cluster_key_secret_bytes; the destructor wipes it.
class ClusterKey {
 public:
  // A fresh key pair from the system's random source.
  static ClusterKey generate();
  // The key pair of 32 secret bytes (the content of "cluster.key").
  static ClusterKey from_secret(std::span<const std::uint8_t, 32> secret);
  ClusterKey(const ClusterKey&);
  ClusterKey& operator=(const ClusterKey&);
  ~ClusterKey();

  const ClusterId& id() const { return id_; }
  // The 64-byte libsodium secret key (seed followed by the public key).
  std::span<const std::uint8_t, 64> signing_key() const { return sk_; }
  std::string debug_text() const { return "ClusterKey { id: " + id_.debug_text() + " }"; }

 private:
  ClusterKey() = default;
  std::array<std::uint8_t, 64> sk_{};
  ClusterId id_;
};

// The 32 secret bytes (the Ed25519 seed) of a cluster key. The caller wipes them when done.
SecretKey cluster_key_secret_bytes(const ClusterKey& key);

enum class MemberRight : std::uint8_t { Node = 0, User = 1, Admin = 2 };
std::string_view right_text(MemberRight right);
std::optional<MemberRight> right_of_text(std::string_view text);

struct Membership {
  NodeId node;
  std::vector<MemberRight> rights;  // in the order node, user, admin, each at most once
  std::vector<Bytes> revocation_ids;
};

// Sorted hex texts of revoked token blocks.
using RevokedList = std::set<std::string, std::less<>>;

// Errors read "membership token: <reason>".
[[nodiscard]] Result<Bytes> issue_membership_token(const ClusterKey& key, const NodeId& node,
                                                   const std::vector<MemberRight>& rights,
                                                   std::int64_t issued_unix_s);
Result<Membership> verify_membership_token(const ClusterId& cluster, const NodeId& node,
                                           std::span<const std::uint8_t> token,
                                           const RevokedList& revoked);

// "192.168.1.20:7700" or "[fe80::1]:7700".
std::string socket_addr_text(const SocketAddr& addr);
// Reads one address in the form above; the error is the reason alone (kind Invalid).
[[nodiscard]] Result<SocketAddr> parse_socket_addr(std::string_view text);
// Every text in order; the first bad one fails the whole with "ticket address: <reason>".
Result<std::vector<SocketAddr>> parse_ticket_addresses(const std::vector<std::string>& texts);

// The recovery file's record of a password-sealed cluster key.
struct SealedClusterKey {
  std::uint32_t v = 1;
  std::string cluster;
  std::uint32_t rounds = 600000;
  std::string salt;
  std::string nonce;
  std::string sealed;
};
std::string serialize_sealed_cluster_key(const SealedClusterKey& sealed);

}  // namespace tavrin::membership

#pragma once
// A node's identity: its secret key ("node.key") and its node id, the Ed25519 public key.
#include <array>
#include <cstdint>
#include <filesystem>
#include <set>
#include <span>
#include <string>
#include <string_view>

#include "tavrin/common/error.hpp"
#include "tavrin/types/node_id.hpp"

namespace tavrin::network {

// Reads a node id: 64 hexadecimal digits (either case) or the 52-character unpadded base32
// text of the 32 bytes; the bytes must be a valid Ed25519 public key.
Result<NodeId> parse_node_id(std::string_view text);
// 32 bytes that must be a valid Ed25519 public key.
Result<NodeId> node_id_from_bytes(std::span<const std::uint8_t> bytes);
// Adds to `ids` each entry of `keys` that node_id_from_bytes takes; the others are passed over.
void add_node_ids(std::set<NodeId>& ids, std::span<const std::string> keys);

// The node's Ed25519 secret key in its 32-byte seed form. Its bytes never appear in a text.
class NodeKey {
 public:
  static NodeKey generate();
  // Any 32 bytes make a key.
  static NodeKey from_seed(std::span<const std::uint8_t, 32> seed);

  NodeKey(const NodeKey&);
  NodeKey& operator=(const NodeKey&);
  ~NodeKey();

  const NodeId& id() const { return id_; }
  std::span<const std::uint8_t, 32> seed() const { return seed_; }
  // Signs a message with the key (64-byte Ed25519 signature).
  std::array<std::uint8_t, 64> sign(std::span<const std::uint8_t> message) const;

 private:
  NodeKey() = default;
  std::array<std::uint8_t, 32> seed_{};
  NodeId id_;
};

bool verify_signature(const NodeId& signer, std::span<const std::uint8_t> message,
                      std::span<const std::uint8_t> signature);

// Reads the key from the file, or makes one when the file does not exist. The new key is
// written whole to a side file, readable by its owner only, and linked to the name (a folder it
// creates is owner-only too). An existing file is never replaced: when several processes make the
// key at once, every one of them ends with the key that the file holds.
Result<NodeKey> load_or_create_node_key(const std::filesystem::path& path);

}  // namespace tavrin::network

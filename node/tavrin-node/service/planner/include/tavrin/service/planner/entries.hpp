#pragma once
// Reading the node of a plan's entry (a stage, a replica, a backup's gone device), as the planner's
// parts share it.
#include <algorithm>
#include <optional>

#include "tavrin/network/identity.hpp"
#include "tavrin/types/node_id.hpp"
#include "tavrin/v1/plan.hpp"

namespace tavrin::service::planner {

// The entry's node: 32 bytes that form a valid public key; none otherwise.
inline std::optional<NodeId> entry_id(const protocol::Optional<v1::NodeId>& node) {
  if (!node) return std::nullopt;
  auto id = network::node_id_from_bytes(node->ed25519_public_key);
  if (!id) return std::nullopt;
  return *id;
}

// Whether the entry names exactly `id`.
inline bool entry_names(const protocol::Optional<v1::NodeId>& node, const NodeId& id) {
  return node && std::ranges::equal(node->ed25519_public_key, id.bytes);
}

}  // namespace tavrin::service::planner

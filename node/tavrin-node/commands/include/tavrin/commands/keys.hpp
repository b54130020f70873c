#pragma once
// The cluster key as the entry's commands read and write it: the 32 secret bytes of an Ed25519
// key in a file of the data directory, readable by its owner only. It is the same kind of key as
// the node key (network::NodeKey), and held in that type.
#include <filesystem>
#include <optional>

#include "tavrin/common/error.hpp"
#include "tavrin/network/identity.hpp"

namespace tavrin::commands {

// "cluster.key" of the data directory: none when missing.
Result<std::optional<network::NodeKey>> read_cluster_key(const std::filesystem::path& data_dir);
// Creates "cluster.key" (owner-only); an existing file is never overwritten.
Result<void> write_cluster_key(const std::filesystem::path& data_dir, const network::NodeKey& key);

}  // namespace tavrin::commands

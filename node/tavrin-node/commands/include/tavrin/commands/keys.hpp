#pragma once
// The cluster key as the entry's commands read and write it: the 32 secret bytes of an Ed25519
// key in a file of the data directory, readable by its owner only.
#include <filesystem>
#include <optional>

#include "tavrin/common/error.hpp"
#include "tavrin/device/cluster_key.hpp"
#include "tavrin/membership/token.hpp"

namespace tavrin::commands {

// "cluster.key" of the data directory: none when missing.
using device::read_cluster_key;
// Creates "cluster.key" (owner-only); an existing file is never overwritten.
Result<void> write_cluster_key(const std::filesystem::path& data_dir,
                               const membership::ClusterKey& key);

}  // namespace tavrin::commands

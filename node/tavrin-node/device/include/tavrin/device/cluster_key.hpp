#pragma once
// The cluster's key in the data folder: "cluster.key", the 32 secret bytes, held by the device that
// made the cluster (and any that loaded a recovery file).
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>

#include "tavrin/common/error.hpp"
#include "tavrin/membership/token.hpp"

namespace tavrin::device {

// "cluster.key" of the data folder: none when the file is missing. Errors read
// "reading cluster.key: <cause>" and "cluster.key: not a key".
[[nodiscard]] Result<std::optional<membership::ClusterKey>> read_cluster_key(
    const std::filesystem::path& data_dir);
// The cluster's key pair of its 32 secret bytes.
[[nodiscard]] Result<membership::ClusterKey> cluster_key_of_secret(
    std::span<const std::uint8_t> secret);
// Creates "cluster.key" (owner-only); an existing file is never overwritten.
[[nodiscard]] Result<void> write_cluster_key(const std::filesystem::path& data_dir,
                                             const membership::ClusterKey& key);

}  // namespace tavrin::device

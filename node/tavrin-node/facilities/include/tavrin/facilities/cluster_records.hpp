#pragma once
// How a device becomes a member: by creating a cluster or by recording an accepted join.
#include <cstdint>
#include <string>
#include <vector>

#include "tavrin/facilities/state_store.hpp"
#include "tavrin/membership/token.hpp"

namespace tavrin::facilities {

inline constexpr std::string_view kClusterKeyFileName = "cluster.key";

struct JoinedCluster {
  Key32 cluster_id{};
  std::string cluster_name;
  Bytes token;
  std::vector<Key32> members;
};

membership::ClusterKey generate_cluster_key();

// Makes the cluster key, writes "cluster.key" (never over an existing one) and records this device
// as the first member with the rights node, user and admin.
Result<ClusterMembership> store_new_cluster(const StateStore& store, const std::string& cluster_name,
                                            const Key32& node_id, const v1::DeviceInfo& device, std::int64_t now_unix_ms);

Result<ClusterMembership> store_join_result(const StateStore& store, const JoinedCluster& joined, const Key32& node_id,
                                            const v1::DeviceInfo& device, std::int64_t now_unix_ms);

}  // namespace tavrin::facilities

#pragma once
// How a device becomes a member: by creating a cluster or by recording an accepted join.
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "tavrin/device/state_store.hpp"
#include "tavrin/membership/token.hpp"
#include "tavrin/v1/service.hpp"

namespace tavrin::device {

inline constexpr std::string_view kClusterKeyFileName = "cluster.key";

struct JoinedCluster {
  ClusterId cluster_id;
  std::string cluster_name;
  Bytes token;
  std::vector<NodeId> members;
};

membership::ClusterKey generate_cluster_key();

// Makes the cluster key, writes "cluster.key" (never over an existing one) and records this device
// as the first member with the rights node, user and admin.
Result<ClusterMembership> store_new_cluster(const StateStore& store,
                                            const std::string& cluster_name, const NodeId& node_id,
                                            const v1::DeviceInfo& device, std::int64_t now_unix_ms);

Result<ClusterMembership> store_join_result(const StateStore& store, const JoinedCluster& joined,
                                            const NodeId& node_id, const v1::DeviceInfo& device,
                                            std::int64_t now_unix_ms);

// Reads "node.key" of the data folder, or makes it when missing, and gives its public key (the
// node id). The command layer passes its node-key reader here.
using NodeIdLoader = std::function<Result<NodeId>(const std::filesystem::path& data_dir)>;

inline constexpr std::string_view kAnchoredClusterDefaultName = "Tavrin Global";

// Creates a cluster with this device as its first member and saves the relay texts as given.
Result<ClusterMembership> create_home_cluster(const std::filesystem::path& data_dir,
                                              const std::string& cluster_name,
                                              v1::DeviceInfo device,
                                              const std::vector<std::string>& relays,
                                              const NodeIdLoader& node_id_of);

// Joins a public cluster led by an anchor, with a token the anchor issued for this device.
Result<ClusterMembership> join_anchored_cluster(const std::filesystem::path& data_dir,
                                                const v1::JoinPoolRequest& request,
                                                v1::DeviceInfo device,
                                                const NodeIdLoader& node_id_of);

}  // namespace tavrin::device

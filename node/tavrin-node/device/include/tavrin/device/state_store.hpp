#pragma once
// The device's own state store: one LMDB file "state.mdb" in the data folder with the tables
// "meta" (this device's membership and the cluster's relays) and "members" (one Member record per
// node id). The file admits one process at a time.
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "tavrin/v1/device.hpp"

#include "tavrin/common/encoding.hpp"
#include "tavrin/common/error.hpp"
#include "tavrin/membership/token.hpp"
#include "tavrin/types/cluster_id.hpp"
#include "tavrin/types/node_id.hpp"

struct MDB_env;

namespace tavrin::device {

using membership::SocketAddr;

inline constexpr std::string_view kStateFileName = "state.mdb";

struct ClusterMembership {
  ClusterId cluster_id;
  std::string cluster_name;
  Bytes token;
};

struct MemberRecord {
  NodeId id;
  v1::DeviceInfo device;
  Bytes membership_token;
  std::int64_t joined_unix_ms = 0;
  std::vector<SocketAddr> direct_addresses;
};

struct RelayAddress {
  std::string url;
  std::optional<std::string> token;
};

class StateStore {
 public:
  struct Env;
  StateStore(std::filesystem::path data_dir, std::shared_ptr<Env> env);
  const std::filesystem::path& data_dir() const { return data_dir_; }
  Env& env() const { return *env_; }
  // The open LMDB environment, for tools and tests that read the file directly.
  MDB_env* env_handle() const;

 private:
  std::filesystem::path data_dir_;
  std::shared_ptr<Env> env_;
};

Result<StateStore> open_state_store(const std::filesystem::path& data_dir);
Result<std::optional<ClusterMembership>> read_membership(const StateStore& store);
Result<void> save_membership(const StateStore& store, const ClusterMembership& membership);
Result<void> save_cluster_name(const StateStore& store, std::string_view name);
Result<void> save_relays(const StateStore& store, const std::vector<std::string>& relays);
// The relay list as the service reads it: lines of the stored value, empty ones skipped.
Result<std::vector<std::string>> read_relays(const StateStore& store);
Result<void> save_member(const StateStore& store, const MemberRecord& member);
Result<void> remove_member(const StateStore& store, const NodeId& id);
Result<void> find_member_record(const StateStore& store, const NodeId& id,
                                const std::optional<v1::DeviceInfo>& device,
                                const std::optional<std::vector<SocketAddr>>& addresses);
Result<std::vector<MemberRecord>> load_members(const StateStore& store);

Result<std::vector<RelayAddress>> parse_relay_urls(const std::vector<std::string>& texts);

}  // namespace tavrin::device

#pragma once
// The device's own state store: one LMDB file "state.mdb" in the data folder with the tables
// "meta" (this device's membership and the cluster's relays) and "members" (one Member record per
// node id). The file admits one process at a time. A write that would leave the file as it is
// commits nothing and so costs no sync of the disk.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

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
// A member's record with its description and addresses replaced where given, the rest kept; a
// member without a record gets one.
Result<void> find_member_record(const StateStore& store, const NodeId& id,
                                const std::optional<v1::DeviceInfo>& device,
                                const std::optional<std::vector<SocketAddr>>& addresses);
Result<std::vector<MemberRecord>> load_members(const StateStore& store);

// Writes for a caller that must not wait on the disk (the service's loop): each is handed to the
// store's own writer thread, which runs them one at a time in the order they were handed over, so
// that the last write of a record is the one that stays. `write` gets the store for the length of
// the call (it must not keep it nor capture one: the writer is joined when the store closes, and
// only then, with every write handed to it done).
using StateWrite = std::function<void(const StateStore& store)>;
void write_in_turn(const StateStore& store, StateWrite write);
// The same for a task that waits for the write's outcome without holding its thread.
boost::asio::awaitable<Result<void>> written_in_turn(
    StateStore store, std::function<Result<void>(const StateStore& store)> write);

Result<std::vector<RelayAddress>> parse_relay_urls(const std::vector<std::string>& texts);

}  // namespace tavrin::device

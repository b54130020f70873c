#pragma once
// The handles that the people's operations take: the cluster log's access, the device's own facts,
// key and membership token, the peers, the key app's queue, the device table, the relay store, the
// open requests for tokens, what a device without the cluster log last heard from a computer, the
// cluster key where this device holds it, and the Raft group with the members leaving it.
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>

#include "tavrin/v1/device.hpp"

#include "tavrin/common/encoding.hpp"
#include "tavrin/common/error.hpp"
#include "tavrin/consensus/state/change.hpp"
#include "tavrin/device/state_store.hpp"
#include <nlohmann/json.hpp>

#include "tavrin/consensus/state/records.hpp"
#include "tavrin/consensus/transport/service.hpp"
#include "tavrin/membership/token.hpp"
#include "tavrin/network/endpoint.hpp"
#include "tavrin/network/identity.hpp"
#include "tavrin/service/core/device_facts.hpp"
#include "tavrin/service/core/log_access.hpp"
#include "tavrin/service/core/peers.hpp"
#include "tavrin/service/people/approval_queue.hpp"
#include "tavrin/service/people/token_requests.hpp"
#include "tavrin/service/status/named.hpp"

namespace tavrin::service::people {

// The Raft group as the removal of a member steps it.
class RaftGroup {
 public:
  virtual ~RaftGroup() = default;
  // Takes `member` out of the group; none once the step was taken, else why not.
  virtual network::Task<std::optional<std::string>> remove(const NodeId& member) = 0;
  // Whether the group still counts `member` among its voters and learners.
  virtual bool holds(const NodeId& member) const = 0;
};

// The group of the Raft node this device runs.
std::shared_ptr<RaftGroup> raft_group(std::shared_ptr<consensus::transport::RaftInstance> raft);

struct PeopleParts {
  core::LogAccess log;
  core::DeviceFacts device;
  std::shared_ptr<const network::NodeKey> key;  // signs a phone's own approval
  Bytes token;  // this device's membership token, read where there is no cluster log
  core::Peers peers;
  std::shared_ptr<ApprovalQueue> waiting;
  std::shared_ptr<const status::Named<std::map<NodeId, v1::DeviceInfo>>> devices;
  std::shared_ptr<device::StateStore> store;  // none while the state store is not open
  std::shared_ptr<OpenRequests> requests;
  // On a device without the cluster log: what the last answering computer told of this person's
  // standing, and the admin view when the person is an administrator (none otherwise).
  std::shared_ptr<status::Named<std::optional<consensus::state::Told>>> told;
  std::shared_ptr<status::Named<std::optional<nlohmann::ordered_json>>> admin_view;
  // The cluster key: only on the device that holds it (it seals the recovery file).
  std::shared_ptr<const membership::ClusterKey> cluster_key;
  // The Raft group (none without the cluster log), and the members being taken out of it, which
  // the Raft upkeep must not add back meanwhile.
  std::shared_ptr<RaftGroup> raft;
  std::shared_ptr<status::Named<std::set<NodeId>>> removing;
};

// The people's parts while the service runs: none before it started or once it is gone.
using PeopleSource = std::function<std::optional<PeopleParts>()>;

}  // namespace tavrin::service::people

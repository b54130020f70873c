#pragma once
// The people's concern while the service runs: it owns the key app's queue, the members being
// taken out of the Raft group, the open requests for tokens, and on a device without the cluster
// log what the last answering computer told. The service builds it once with the handles it reads
// and hands out its parts, with which the people's operations run.
#include <map>
#include <memory>
#include <optional>
#include <set>

#include "tavrin/v1/device.hpp"

#include "tavrin/common/encoding.hpp"
#include "tavrin/common/error.hpp"
#include "tavrin/consensus/state/change.hpp"
#include "tavrin/consensus/state/records.hpp"
#include "tavrin/consensus/transport/service.hpp"
#include "tavrin/device/state_store.hpp"
#include "tavrin/membership/token.hpp"
#include "tavrin/network/endpoint.hpp"
#include "tavrin/network/identity.hpp"
#include "tavrin/service/core/device_facts.hpp"
#include "tavrin/service/core/log_access.hpp"
#include "tavrin/service/core/peers.hpp"
#include "tavrin/service/people/approval_queue.hpp"
#include "tavrin/service/people/people_parts.hpp"
#include "tavrin/service/people/token_requests.hpp"
#include "tavrin/service/status/named.hpp"
#include "tavrin/service/status/views.hpp"
#include <nlohmann/json.hpp>

namespace tavrin::service::people {

using status::DeviceTable;
// What a device without the cluster log last heard of its person's standing, and the admin view.
using ToldStanding = status::Named<std::optional<consensus::state::Told>>;
using AdminView = status::Named<std::optional<nlohmann::ordered_json>>;
// The members being taken out of the Raft group.
using RemovingMembers = status::Named<std::set<NodeId>>;

// What the people's concern is built with.
struct PeopleHandles {
  core::LogAccess log;
  core::DeviceFacts device;
  network::NodeKey key;  // signs a phone's own approval
  Bytes token;           // this device's membership token, read where there is no cluster log
  core::Peers peers;
  // Whoever builds the concern keeps the table alive longer.
  const DeviceTable* devices = nullptr;
  std::shared_ptr<device::StateStore> store;  // none while the state store is not open
  // The cluster key: only on the device that holds it (it seals the recovery file).
  std::optional<membership::ClusterKey> cluster_key;
  std::shared_ptr<RaftGroup> raft;  // none without the cluster log
};

class People : public std::enable_shared_from_this<People> {
 public:
  explicit People(PeopleHandles handles);
  People(const People&) = delete;
  People& operator=(const People&) = delete;

  // The handles the people's operations take. They hold this concern while they are used, or
  // `owner` instead, which keeps it and what its handles point into alive (the service that
  // built it).
  PeopleParts parts();
  PeopleParts parts(const std::shared_ptr<const void>& owner);

  // The administrator test of this device.
  [[nodiscard]] Result<bool> is_admin();
  // An administrator's change on the people's road; `check_presence`: with the presence check.
  network::Task<std::optional<Error>> submit(consensus::state::Change change, bool check_presence);

  const ApprovalQueue& waiting() const { return waiting_; }
  ApprovalQueue& waiting() { return waiting_; }
  const RemovingMembers& removing() const { return removing_; }
  const OpenRequests& requests() const { return requests_; }
  OpenRequests& requests() { return requests_; }
  const ToldStanding& told() const { return told_; }
  ToldStanding& told() { return told_; }
  const AdminView& admin_view() const { return admin_view_; }
  AdminView& admin_view() { return admin_view_; }

 private:
  PeopleHandles handles_;
  ApprovalQueue waiting_;
  RemovingMembers removing_{"removing"};
  OpenRequests requests_;  // on a computer
  ToldStanding told_{"told"};
  AdminView admin_view_{"admin view"};
};

// The parts for one use at a time, while the concern lives.
PeopleSource people_source(std::weak_ptr<People> people);

}  // namespace tavrin::service::people

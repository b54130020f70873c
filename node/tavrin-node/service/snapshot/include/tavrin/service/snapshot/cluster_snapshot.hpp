#pragma once
// `cluster_snapshot`: the cluster as this device sees it, the answer of GetCluster, the first event
// of WatchCluster and the base of the report. It is composed of parts, each read from the component
// that owns it through a small source; a source left empty gives its part's empty value, so parts
// of the service that are not running (or not built) simply show nothing. It never fails.
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "tavrin/common/error.hpp"
#include "tavrin/consensus/state/agreed.hpp"
#include "tavrin/service/people/token_requests.hpp"
#include "tavrin/service/snapshot/records.hpp"
#include "tavrin/types/node_id.hpp"
#include "tavrin/v1/cluster.hpp"

namespace tavrin::service::snapshot {

// This device's own service state; the same on every device.
struct DeviceSide {
  ClusterId cluster_id;
  NodeId this_node;
  bool holds_cluster_key = false;                            // can_invite
  std::function<std::string()> name;                         // under the lock "name"
  std::function<std::vector<NodeId>()> members;              // the member set, ascending
  std::function<Result<std::vector<std::string>>()> relays;  // the state store's relay list
  std::function<std::int64_t()> door_until_ms;               // 0 when closed
  std::function<std::int64_t()> measured_ms;  // when this device last measured itself
};

// The tables that gossip keeps: each member's last description and telemetry.
struct GossipSide {
  std::function<std::map<NodeId, v1::DeviceInfo>()> devices;  // a copy, under the lock "devices"
  std::function<std::vector<v1::Telemetry>()> telemetry;      // a copy, under the lock "telemetry"
};

// The plan this device follows and the re-planner's suggestion.
struct PlanSide {
  std::function<std::optional<v1::PlacementPlan>()> current_plan;
  std::function<std::optional<v1::PlanSuggestion>()> suggestion;  // under the lock "suggestion"
};

// On a computer (a device that runs Raft): the agreed state and the open requests for tokens.
struct LogSide {
  std::function<Agreed()> agreed;            // a copy taken under the state machine's read lock
  people::OpenRequests* requests = nullptr;  // the computer's list; none shows no requests
  std::function<std::optional<std::string>()> stale;  // why the agreed state may be old, if it may
};

// On a device without the cluster log: what a computer last told it.
struct PhoneSide {
  std::function<std::optional<nlohmann::ordered_json>()> admin_view;  // under the lock "admin view"
  std::function<std::optional<consensus::state::Told>()> told;        // under the lock "told"
};

struct Sources {
  DeviceSide device;
  GossipSide gossip;
  PlanSide plans;
  std::optional<LogSide> log;  // present exactly on a computer
  PhoneSide phone;             // read only when `log` is absent
};

// The parts, each a pure function of what it is given.

// id, name, devices (one per member, ascending; a bare one with only the id when the table has
// none), telemetry, plans, this_node, can_invite, relays, suggestion, measured_unix_ms,
// door_until_unix_ms (0 unless after now) and office_certificates.
void fill_device_part(v1::ClusterSnapshot& out, const DeviceSide& device, const GossipSide& gossip,
                      const PlanSide& plans, std::int64_t now_ms);

// On a computer: earnings, people, reserve_tokens, earn, policy, groups, keys, update, requests
// (all of them on an administrator's device, else only this device's own), measure_since_unix_ms,
// policy_daily, policy_departments, reserve_percent and api_network. `open_requests` is the
// computer's list of open requests, newest first.
void fill_log_part(v1::ClusterSnapshot& out, const Agreed& state,
                   const std::vector<people::Request>& open_requests, const ClusterId& cluster_id,
                   const NodeId& this_node, std::int64_t now_ms);

// On a phone: people, reserve_tokens, earn, policy, requests and measure_since_unix_ms from the
// admin view when there is one, else from the person's standing.
void fill_phone_part(v1::ClusterSnapshot& out,
                     const std::optional<nlohmann::ordered_json>& admin_view,
                     const std::optional<consensus::state::Told>& told, const NodeId& this_node);

// The whole snapshot at `now_ms` (callers pass now_unix_ms()).
v1::ClusterSnapshot cluster_snapshot(const Sources& sources, std::int64_t now_ms);

}  // namespace tavrin::service::snapshot

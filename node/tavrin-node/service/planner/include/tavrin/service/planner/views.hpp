#pragma once
// The copies of the service's views that one planning pass reads. The node service fills them,
// each view copied under its own lock and released before the next.
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "tavrin/types/node_id.hpp"
#include "tavrin/v1/device.hpp"
#include "tavrin/v1/plan.hpp"
#include "tavrin/v1/telemetry.hpp"

namespace tavrin::service::planner {

struct PlanningViews {
  NodeId self;                                // the device that plans
  std::vector<NodeId> members;                // the member set, in its order
  std::map<NodeId, v1::DeviceInfo> devices;   // "devices"
  std::map<NodeId, v1::Telemetry> telemetry;  // "telemetry": the newest of each member
  std::map<NodeId, v1::LinkSample> links;     // "links": this device's latest sample to each member
  std::optional<v1::PlacementPlan> current;   // the service's current plan, of whatever model
  // From the agreed state, on a device that runs it (empty otherwise: no filter applies).
  bool has_agreed = false;
  std::set<std::string> agreed_members;           // member ids, lower-case hex
  std::map<std::string, std::int64_t> probation;  // member id hex -> end of probation, Unix ms
  std::set<std::string> anchors;                  // member ids hex of the cluster's anchors
  std::map<std::string, std::string> owners;      // member id hex -> owner (public pools)
  double step_scale =
      1.0;  // the ring's average tokens per engine step (for the throughput objective)
  std::int64_t now_ms = 0;  // Unix milliseconds
};

}  // namespace tavrin::service::planner

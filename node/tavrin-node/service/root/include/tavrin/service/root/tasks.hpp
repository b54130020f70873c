#pragma once
// The service's background tasks, spawned in a fixed order as the start-up's last step. Which of
// them run depends on two facts only: whether local discovery runs and whether the device runs
// Raft. Tasks of features this build does not have are spawned as named slots that end at once.
#include <chrono>
#include <map>
#include <memory>
#include <string_view>
#include <vector>

#include "tavrin/v1/device.hpp"

#include "tavrin/service/root/service.hpp"

namespace tavrin::service::root {

// The names of the tasks, in spawn order.
inline constexpr std::string_view kGossipReceiverTask = "gossip_receiver_task";
inline constexpr std::string_view kTelemetryTask = "telemetry_task";
inline constexpr std::string_view kLinkMeasurementTask = "link_measurement_task";
inline constexpr std::string_view kPlanFollowerTask = "plan_follower_task";
inline constexpr std::string_view kReceiptsTask = "receipts_task";
inline constexpr std::string_view kSpentTokensTask = "spent_tokens_task";
inline constexpr std::string_view kReportTask = "report_task";
inline constexpr std::string_view kRemeasureTask = "remeasure_task";
inline constexpr std::string_view kGpuRedetectionTask = "gpu_redetection_task";
inline constexpr std::string_view kHomeRelayTask = "home_relay_task";
inline constexpr std::string_view kOfficeApiTask = "office_api_task";
inline constexpr std::string_view kDiscoveryJoinTask = "discovery_join_task";
inline constexpr std::string_view kGpuMemoryWatchTask = "gpu_memory_watch_task";
inline constexpr std::string_view kAdminViewFollower = "admin_view_follower";
inline constexpr std::string_view kPlanApplicationTask = "plan_application_task";
inline constexpr std::string_view kFollowClusterState = "follow_cluster_state";
inline constexpr std::string_view kDeviceWatchTask = "device_watch_task";
inline constexpr std::string_view kLedgerBatchesTask = "ledger_batches_task";
inline constexpr std::string_view kReplannerTask = "replanner_task";
inline constexpr std::string_view kPlannerTask = "planner_task";

// The names of the tasks that a device spawns, in order.
std::vector<std::string_view> background_task_names(bool discovery, bool raft);

struct BackgroundInputs {
  std::shared_ptr<NodeService> service;
  v1::DeviceInfo device;  // the description the telemetry publisher starts from
  std::chrono::milliseconds tick{1000};
  std::shared_ptr<network::LocalDiscovery> discovery;  // null when local discovery does not run
  // The platforms of the stored member records: until gossip fills the device table, they tell
  // the Raft membership upkeep which members are computers.
  std::map<NodeId, std::uint32_t> stored_platforms;
  std::shared_ptr<network::GossipReceiver> gossip;  // the topic's receiving half (null: none)
  boost::asio::any_io_executor
      blocking;                     // the pool for measurements (none: the service's own executor)
  report::ReportSettings report{};  // the report task's waits and the centre's authorities
  std::chrono::milliseconds update_every{60'000};  // the update pass, at most once in this span
  boost::asio::any_io_executor
      http{};  // the HTTP servers' threads (none: the service's own executor)
  std::shared_ptr<const PageParts> page{};  // the device's own page (none: the office offers none)
};

// Spawns the tasks and gives their handles in spawn order; never fails.
std::vector<std::shared_ptr<TaskHandle>> spawn_background_tasks(BackgroundInputs inputs);

// Starts, on the service's executor and unawaited, the task that puts a device that joined with a
// code into the code's group.
void spawn_invitation_group(std::shared_ptr<NodeService> service, std::string group,
                            const NodeId& device);

}  // namespace tavrin::service::root

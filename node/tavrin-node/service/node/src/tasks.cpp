// The background task set.
#include "tavrin/service/node/tasks.hpp"

#include <spdlog/spdlog.h>

#include "tavrin/engine_host/build_choice.hpp"
#include "tavrin/service/log/follower.hpp"
#include "tavrin/service/node/door.hpp"
#include "tavrin/service/node/remeasure.hpp"

namespace tavrin::service::node {
namespace asio = boost::asio;

std::vector<std::string_view> background_task_names(bool discovery, bool raft) {
  std::vector<std::string_view> names{kGossipReceiverTask, kTelemetryTask,       kLinkMeasurementTask, kPlanFollowerTask,
                                      kReceiptsTask,       kSpentTokensTask,     kReportTask,          kRemeasureTask,
                                      kGpuRedetectionTask, kHomeRelayTask,       kOfficeApiTask};
  if (discovery) names.push_back(kDiscoveryJoinTask);
  names.push_back(kGpuMemoryWatchTask);
  if (!raft) {
    names.push_back(kAdminViewFollower);
  } else {
    for (auto n : {kPlanApplicationTask, kFollowClusterState, kDeviceWatchTask, kLedgerBatchesTask, kReplannerTask,
                   kPlannerTask, kAnchorTask})
      names.push_back(n);
  }
  return names;
}

namespace {

// A task whose feature this build does not have: it ends at once.
asio::awaitable<void> not_built_task(std::string_view name) {
  spdlog::debug("{} is not built in this node", name);
  co_return;
}

}  // namespace

asio::awaitable<void> run_background_task(std::string_view name, BackgroundInputs inputs);

std::vector<std::shared_ptr<TaskHandle>> spawn_background_tasks(BackgroundInputs inputs) {
  std::vector<std::shared_ptr<TaskHandle>> handles;
  const auto executor = inputs.service->executor();
  for (auto name : background_task_names(inputs.discovery != nullptr, inputs.service->runs_raft())) {
    auto handle = std::make_shared<TaskHandle>(std::string(name), executor);
    handle->spawn(run_background_task(name, inputs));
    handles.push_back(std::move(handle));
  }
  return handles;
}

namespace {

// The cluster-state follower of a computer, over the cluster log and the service's parts.
asio::awaitable<void> cluster_state_follower(std::shared_ptr<NodeService> service,
                                             std::map<NodeId, std::uint32_t> stored_platforms) {
  if (!service->log.consensus) co_return;
  std::weak_ptr<NodeService> weak = service;
  tavrin::service::log::FollowerHooks hooks;
  hooks.upkeep.platforms = [weak, stored_platforms] {
    auto platforms = stored_platforms;
    if (auto s = weak.lock())
      s->status.devices.with([&](const auto& devices) {
        for (const auto& [id, d] : devices) platforms[id] = static_cast<std::uint32_t>(d.platform);
      });
    return platforms;
  };
  hooks.upkeep.removing = [weak] {
    auto s = weak.lock();
    return s ? s->log.removing.copy() : std::set<NodeId>{};
  };
  hooks.upkeep.members = service->peers.members;
  hooks.door_until_ms = service->device.door.until_ms;
  hooks.close_door = [weak] {
    if (auto s = weak.lock()) close_door(*s);
  };
  auto log = service->log.consensus->cluster_log;
  service.reset();  // the follower holds the log, not the whole service
  co_await tavrin::service::log::follow_cluster_state(std::move(log), std::move(hooks));
}

// The re-measurement and the GPU re-detection over the process's engine choice. The engine's GPU
// listing and the layer probe are not in this node yet: no GPU is found later, no probe starts.
RemeasureSetup remeasure_setup(const BackgroundInputs& inputs) {
  RemeasureSetup setup;
  setup.blocking = inputs.blocking;
  setup.gpu_build_chosen = [] { return engine_host::engine_choice_is_gpu(); };
  return setup;
}

}  // namespace

asio::awaitable<void> run_background_task(std::string_view name, BackgroundInputs inputs) {
  if (name == kFollowClusterState) {
    co_await cluster_state_follower(inputs.service, inputs.stored_platforms);
    co_return;
  }
  if (name == kRemeasureTask || name == kGpuRedetectionTask) {
    auto setup = remeasure_setup(inputs);
    if (name == kRemeasureTask) co_await remeasure_task(inputs.service, std::move(setup));
    else co_await gpu_redetection_task(inputs.service, std::move(setup));
    co_return;
  }
  co_await not_built_task(name);
}

}  // namespace tavrin::service::node

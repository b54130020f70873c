// The background task set.
#include "tavrin/service/node/tasks.hpp"

#include <spdlog/spdlog.h>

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

asio::awaitable<void> run_background_task(std::string_view name, const BackgroundInputs& inputs);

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

asio::awaitable<void> run_background_task(std::string_view name, const BackgroundInputs& in) {
  BackgroundInputs inputs = in;  // the task keeps its own handles
  (void)inputs;
  co_await not_built_task(name);
}

}  // namespace tavrin::service::node

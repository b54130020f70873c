// The serve command's handles on the running service.
#include "tavrin/service/root/handles.hpp"

#include <algorithm>

#include "tavrin/common/time.hpp"
#include "tavrin/device/host.hpp"
#include "tavrin/device/panel_store.hpp"
#include "tavrin/device/secrets.hpp"
#include "tavrin/device/storage.hpp"
#include "tavrin/device/watch.hpp"
#include "tavrin/service/account/routes.hpp"
#include "tavrin/service/batch/routes.hpp"
#include "tavrin/service/data/routes.hpp"
#include "tavrin/service/evaluation/routes.hpp"
#include "tavrin/service/files/routes.hpp"
#include "tavrin/service/giver/routes.hpp"
#include "tavrin/service/helper/routes.hpp"
#include "tavrin/service/knowledge/routes.hpp"
#include "tavrin/service/projects/routes.hpp"
#include "tavrin/service/terminals/routes.hpp"
#include "tavrin/service/training/routes.hpp"
#include "tavrin/service/usage/routes.hpp"
#include "tavrin/service/vision/job_routes.hpp"
#include "tavrin/service/vision/routes.hpp"

namespace tavrin::service::root {

std::function<std::string()> current_model_label(const NodeService& service) {
  // The label reads the plan board only, which outlives the service for as long as it is held.
  return [board = service.plans.board] {
    const auto plan = board.current();
    if (!plan || !plan->model || plan->model->name.empty()) return std::string();
    if (plan->model->quantization.empty()) return plan->model->name;
    return plan->model->name + " \u00b7 " + plan->model->quantization;
  };
}

api::Router http_routes(const NodeService& service, api::BlockingRunner blocking) {
  // The feature routers in their merge order.
  api::Router routes;
  const auto& data = service.device.data;
  routes.merge(terminals::terminal_routes());
  routes.merge(files::files_routes({data, blocking}));
  routes.merge(device::watch_routes(data));
  // The routes may outlive the service for a moment while the server stops.
  routes.merge(device::host_routes([weak = service.weak_from_this()] {
    auto s = weak.lock();
    return s ? s->device.app_version.copy() : std::string();
  }));
  routes.merge(device::panel_store_routes(data));
  routes.merge(device::storage_routes(data));
  routes.merge(device::secrets_routes(data));
  routes.merge(knowledge::knowledge_routes({data, blocking}));
  routes.merge(vision::vision_routes({data, blocking, vision::process_worker_waits(),
                                      vision::process_served_workers(),
                                      vision::VisionLimits::from_environment()}));
  routes.merge(vision::vision_job_routes({data, blocking, &vision::process_vision_jobs()}));
  routes.merge(vision::streams_routes({data, blocking, &vision::process_streams()}));
  routes.merge(evaluation::tests_routes({data, blocking}));
  routes.merge(evaluation::experts_routes({data, blocking}));
  routes.merge(training::training_routes(
      {data, blocking, {}, jobs::EnvironmentSources::from_environment(), {}}));
  routes.merge(helper::helper_routes({data, blocking, helper::HelperLimits::from_environment()}));
  routes.merge(
      helper::tool_server_routes({data, blocking, helper::HelperLimits::from_environment()}));
  routes.merge(projects::projects_routes({data, blocking}));
  routes.merge(batch::batch_routes({data, blocking}));
  routes.merge(::tavrin::service::data::data_routes({data, std::move(blocking)}));
  routes.merge(usage::usage_routes(data, current_model_label(service)));
  routes.merge(giver::giver_routes());
  routes.merge(account::account_routes(data, account::CentreSettings::from_environment()));
  return routes;
}

api::Router office_detect_route(const std::filesystem::path& data, api::BlockingRunner blocking) {
  return vision::vision_detect_route({data, std::move(blocking), vision::process_worker_waits(),
                                      vision::process_served_workers(),
                                      vision::VisionLimits::from_environment()});
}

bool join_answers(NodeService& service, const NodeId& joiner, bool yes) {
  return joining::join_answers(service.joining, joiner, yes);
}

std::map<NodeId, v1::Telemetry> copy_telemetry(const NodeService& service) {
  return service.status.telemetry.copy();
}

}  // namespace tavrin::service::root

// The serve command's handles on the running service.
#include "tavrin/service/root/handles.hpp"

#include <algorithm>

#include "tavrin/common/time.hpp"
#include "tavrin/device/host.hpp"
#include "tavrin/device/panel_store.hpp"
#include "tavrin/device/secrets.hpp"
#include "tavrin/device/storage.hpp"
#include "tavrin/device/watch.hpp"
#include "tavrin/service/batch/routes.hpp"
#include "tavrin/service/data/routes.hpp"
#include "tavrin/service/evaluation/routes.hpp"
#include "tavrin/service/helper/routes.hpp"
#include "tavrin/service/knowledge/routes.hpp"
#include "tavrin/service/projects/routes.hpp"
#include "tavrin/service/training/routes.hpp"
#include "tavrin/service/vision/routes.hpp"

namespace tavrin::service::root {

FeatureRoutes http_routes(const NodeService& service, api::BlockingRunner blocking) {
  // Merge order of the feature routers; those named in `not_built` are not built in this node yet.
  FeatureRoutes routes{
      {"/giver/v1", "/account/v1", "/terminal/v1", "/host/v1/files", "/vision/v1/jobs",
       "/vision/v1/streams", "/usage/v1", "/names/v1 /features/v1 /style/v1"},
      {}};
  const auto& data = service.device.data;
  routes.router.merge(device::watch_routes(data));
  // The routes may outlive the service for a moment while the server stops.
  routes.router.merge(device::host_routes([weak = service.weak_from_this()] {
    auto s = weak.lock();
    return s ? s->device.app_version.copy() : std::string();
  }));
  routes.router.merge(device::panel_store_routes(data));
  routes.router.merge(device::storage_routes(data));
  routes.router.merge(device::secrets_routes(data));
  routes.router.merge(knowledge::knowledge_routes({data, blocking}));
  routes.router.merge(vision::vision_routes({data, blocking, vision::process_worker_waits(),
                                             vision::process_served_workers(),
                                             vision::VisionLimits::from_environment()}));
  routes.router.merge(evaluation::tests_routes({data, blocking}));
  routes.router.merge(evaluation::experts_routes({data, blocking}));
  routes.router.merge(training::training_routes(
      {data, blocking, {}, jobs::EnvironmentSources::from_environment(), {}}));
  routes.router.merge(
      helper::helper_routes({data, blocking, helper::HelperLimits::from_environment()}));
  routes.router.merge(
      helper::tool_server_routes({data, blocking, helper::HelperLimits::from_environment()}));
  routes.router.merge(projects::projects_routes({data, blocking}));
  routes.router.merge(batch::batch_routes({data, blocking}));
  routes.router.merge(::tavrin::service::data::data_routes({data, std::move(blocking)}));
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

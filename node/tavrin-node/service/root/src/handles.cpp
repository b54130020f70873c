// The serve command's handles on the running service.
#include "tavrin/service/root/handles.hpp"

#include <algorithm>

#include "tavrin/common/time.hpp"
#include "tavrin/device/host.hpp"
#include "tavrin/device/panel_store.hpp"
#include "tavrin/device/secrets.hpp"
#include "tavrin/device/storage.hpp"
#include "tavrin/device/watch.hpp"
#include "tavrin/service/page/account/routes.hpp"
#include "tavrin/service/page/batch/routes.hpp"
#include "tavrin/service/page/data/routes.hpp"
#include "tavrin/service/page/evaluation/routes.hpp"
#include "tavrin/service/page/files/routes.hpp"
#include "tavrin/service/page/giver/routes.hpp"
#include "tavrin/service/page/helper/routes.hpp"
#include "tavrin/service/page/knowledge/routes.hpp"
#include "tavrin/service/page/projects/routes.hpp"
#include "tavrin/service/page/terminals/routes.hpp"
#include "tavrin/service/page/terminals/terminals.hpp"
#include "tavrin/service/page/training/routes.hpp"
#include "tavrin/service/page/usage/routes.hpp"
#include "tavrin/service/page/vision/job_routes.hpp"
#include "tavrin/service/page/vision/routes.hpp"

namespace tavrin::service::root {

// Assembles the page's HTTP routes and a few direct reads of the running service. page_parts comes
// first: it creates the job pool, the picture lane and the served workers, which http_routes and
// office_detect_route then share. Both must get the same PageParts, or each would have its own
// workers and its own picture limit. Routes that need live data hold a board handle or a weak
// pointer and look the value up when called.
std::function<std::string()> current_model_label(const NodeService& service) {
  // The label reads the plan board only, which outlives the service for as long as it is held.
  return [board = service.plans.board] {
    const auto plan = board.current();
    // A missing plan, a plan without a model and a model without a name all give an empty label.
    if (!plan || !plan->model || plan->model->name.empty()) return std::string();
    if (plan->model->quantization.empty()) return plan->model->name;
    return plan->model->name + " \u00b7 " + plan->model->quantization;
  };
}

PageParts page_parts(boost::asio::any_io_executor pool) {
  PageParts parts;
  // Has to come before the lane below, which is taken from this object.
  parts.jobs = std::make_shared<page::jobs::Jobs>(std::move(pool));
  parts.served = std::make_shared<page::vision::ServedWorkers>();
  // Held in shared ownership so that both detection routes reach the same workers instead of
  // starting separate sets.
  parts.picture_waits = parts.jobs->lane(page::vision::kWaitingPicturesMost);
  return parts;
}

// Takes the service only to read its data path, rollout and plan board while the routes are built.
// The limits and settings from the environment are likewise obtained here, once per build and not
// per request.
api::Router http_routes(const NodeService& service, const PageParts& parts) {
  // The feature routers in their merge order.
  api::Router routes;
  const auto& data = service.device.data;
  // One runner is copied into each router that does blocking work, so they all draw on the same
  // job pool.
  api::BlockingRunner blocking = parts.jobs->runner();
  routes.merge(page::terminals::terminal_routes({parts.jobs->lane(page::terminals::kMostRunning)}));
  routes.merge(page::files::files_routes({data, blocking}));
  routes.merge(device::watch_routes(data));
  // The routes may outlive the service for a moment while the server stops.
  routes.merge(device::host_routes([rollout = std::weak_ptr<rollout::Rollout>(service.rollout)] {
    // Once the rollout is gone the version is an empty string, so a late request still gets an
    // answer.
    auto held = rollout.lock();
    return held ? held->app_version() : std::string();
  }));
  routes.merge(device::panel_store_routes(data));
  routes.merge(device::storage_routes(data));
  routes.merge(device::secrets_routes(data));
  routes.merge(page::knowledge::knowledge_routes({data, blocking}));
  // The lane and the workers are the ones office_detect_route uses, so pictures from either side
  // count against one limit.
  routes.merge(page::vision::vision_routes({data, blocking, parts.picture_waits, parts.served,
                                            page::vision::VisionLimits::from_environment()}));
  routes.merge(page::vision::vision_job_routes({data, blocking, nullptr}));
  routes.merge(page::vision::streams_routes({data, blocking, nullptr}));
  routes.merge(page::evaluation::tests_routes({data, blocking}));
  routes.merge(page::evaluation::experts_routes({data, blocking}));
  routes.merge(page::training::training_routes(
      {data, blocking, {}, page::training::EnvironmentSources::from_environment(), {}}));
  routes.merge(page::helper::helper_routes(
      {data, blocking, page::helper::HelperLimits::from_environment()}));
  routes.merge(page::helper::tool_server_routes(
      {data, blocking, page::helper::HelperLimits::from_environment()}));
  routes.merge(page::projects::projects_routes({data, blocking}));
  routes.merge(page::batch::batch_routes({data, blocking}));
  // The runner is moved away here, its last use; a router that needs it must be merged above this
  // step.
  routes.merge(::tavrin::service::page::data::data_routes({data, std::move(blocking)}));
  // Passes the label as a function, so a change of plan shows without rebuilding the routes.
  routes.merge(page::usage::usage_routes(data, current_model_label(service)));
  routes.merge(page::giver::giver_routes());
  routes.merge(
      page::account::account_routes(data, page::account::CentreSettings::from_environment()));
  return routes;
}

// Offers detection as a router of its own, apart from http_routes. It takes the data path directly
// and so needs no NodeService.
api::Router office_detect_route(const std::filesystem::path& data, const PageParts& parts) {
  return page::vision::vision_detect_route({data, parts.jobs->runner(), parts.picture_waits,
                                            parts.served,
                                            page::vision::VisionLimits::from_environment()});
}

bool join_answers(NodeService& service, const NodeId& joiner, bool yes) {
  return joining::join_answers(service.joining, joiner, yes);
}

// Returns the map by value: later telemetry does not change the caller's copy.
std::map<NodeId, v1::Telemetry> copy_telemetry(const NodeService& service) {
  return service.status.telemetry.copy();
}

}  // namespace tavrin::service::root

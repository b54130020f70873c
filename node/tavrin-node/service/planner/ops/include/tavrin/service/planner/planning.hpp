#pragma once
// The planner run on this device's service: the handles a planning pass reads, the copies of
// their views that it plans over, and one pass for a model of the store.
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "tavrin/v1/device.hpp"
#include "tavrin/v1/telemetry.hpp"

#include "tavrin/common/error.hpp"
#include "tavrin/network/members.hpp"
#include "tavrin/service/core/log_access.hpp"
#include "tavrin/service/core/plan_board.hpp"
#include "tavrin/service/log/cluster_log.hpp"
#include "tavrin/service/planner/planner.hpp"
#include "tavrin/service/planner/views.hpp"
#include "tavrin/service/status/named.hpp"
#include "tavrin/service/status/views.hpp"
#include "tavrin/store/model_store.hpp"
#include "tavrin/store/window.hpp"

namespace tavrin::service::planner {

// What the planner's passes read and write: this device's id, the cluster log (the agreed
// members, probation and anchors through the access, and the log itself where a pass submits a
// plan), the plan board, the member set, the model store, the status tables, the organization's
// owners and the learned layer ratios.
struct PlanningParts {
  NodeId self;
  core::LogAccess log;
  std::shared_ptr<log::ClusterLog> cluster_log;  // none: this device does not run the log
  core::PlanBoard board;
  std::shared_ptr<const network::MemberSet> members;  // none: no member set
  std::shared_ptr<store::ModelStore> models;          // none: this device has no model store
  std::shared_ptr<const status::Named<std::map<NodeId, v1::DeviceInfo>>> devices;
  std::shared_ptr<const status::Named<std::map<NodeId, v1::Telemetry>>> telemetry;
  std::shared_ptr<const status::Named<std::map<NodeId, status::MeasuredLink>>> links;
  std::shared_ptr<const status::Named<std::map<std::string, std::string>>> owners;
  std::shared_ptr<LayerRatios> layer_ratios;
};

// The planner's own state: the layer ratios its passes learn, and the re-planner's suggestion,
// where the status views read it. Built once; the passes take the handles.
using SuggestionSlot = status::Named<std::optional<v1::PlanSuggestion>>;
class Planner {
 public:
  Planner() = default;
  Planner(const Planner&) = delete;
  Planner& operator=(const Planner&) = delete;

  std::shared_ptr<LayerRatios> layer_ratios() const { return layer_ratios_; }
  std::shared_ptr<SuggestionSlot> suggestion() const { return suggestion_; }
  // A copy of the suggestion as it stands, under its lock.
  std::optional<v1::PlanSuggestion> current_suggestion() const { return suggestion_->copy(); }

 private:
  std::shared_ptr<LayerRatios> layer_ratios_ = std::make_shared<LayerRatios>("layer ratios");
  std::shared_ptr<SuggestionSlot> suggestion_ = std::make_shared<SuggestionSlot>("suggestion");
};

// The parts for one pass at a time, while the service lives (none once it is gone).
using PlanningSource = std::function<std::optional<PlanningParts>()>;

// Copies the member set, "devices", "telemetry", "links", the current plan and, on a device that
// runs the cluster log, the agreed members, probation, anchors and owners; each under its own lock,
// one after another.
PlanningViews planning_views(const PlanningParts& parts);

// One planning pass over the parts' views (it does not submit the plan).
Result<BuiltPlan> plan_model_run(const PlanningParts& parts, const store::WindowedModel& model,
                                 const PlanRequest& request);

// The same pass on the ring's blocking pool: the solver may take its time limit for each of the
// pass's solves, which the service's own loop must not wait through.
boost::asio::awaitable<Result<BuiltPlan>> plan_off_the_loop(PlanningParts parts,
                                                            store::WindowedModel model,
                                                            PlanRequest request);

// The highest plan version that this device knows: its own plan's, the agreed main plan's and every
// version the cluster state has taken (all rings share one sequence of versions).
std::uint64_t highest_plan_version(const core::PlanBoard& board,
                                   const consensus::state::Agreed& agreed);

}  // namespace tavrin::service::planner

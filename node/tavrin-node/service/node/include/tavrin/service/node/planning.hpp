#pragma once
// The planner run on this device's service: the copies of its views that a planning pass reads,
// and one pass for a model of the store.
#include <cstdint>
#include <memory>

#include <boost/asio/awaitable.hpp>

#include "tavrin/common/error.hpp"
#include "tavrin/service/planner/planner.hpp"
#include "tavrin/service/planner/views.hpp"
#include "tavrin/store/window.hpp"

namespace tavrin::consensus::state {
struct Agreed;
}

namespace tavrin::service::node {

class NodeService;

// Copies the member set, "devices", "telemetry", "links", the current plan and, on a device that
// runs the cluster log, the agreed members, probation, anchors and owners; each under its own lock,
// one after another.
planner::PlanningViews planning_views(const NodeService& service);

// One planning pass over the service's views (it does not submit the plan).
Result<planner::BuiltPlan> plan_model_run(NodeService& service, const store::WindowedModel& model,
                                          const planner::PlanRequest& request);

// The same pass on the ring's blocking pool: the solver may take its time limit for each of the
// pass's solves, which the service's own loop must not wait through.
boost::asio::awaitable<Result<planner::BuiltPlan>> plan_off_the_loop(
    std::shared_ptr<NodeService> service, store::WindowedModel model, planner::PlanRequest request);

// The highest plan version that this device knows: its own plan's, the agreed main plan's and every
// version the cluster state has taken (all rings share one sequence of versions).
std::uint64_t highest_plan_version(const NodeService& service,
                                   const consensus::state::Agreed& agreed);

}  // namespace tavrin::service::node

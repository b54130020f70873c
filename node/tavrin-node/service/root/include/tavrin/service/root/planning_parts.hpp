#pragma once
// The handles that the planner's passes take, made from the running service.
#include <memory>

#include "tavrin/service/planner/planning.hpp"
#include "tavrin/service/planner/replanner.hpp"

namespace tavrin::service::root {

class NodeService;

// The id, the log's access and the log, the plan board, the members, the model store, the status
// tables, the owners and the layer ratios; the handles hold the service while they are used.
planner::PlanningParts planning_parts(const std::shared_ptr<NodeService>& service);
// The planning parts with the suggestion slot, the questions in flight, the events and the output.
planner::ReplannerParts replanner_parts(const std::shared_ptr<NodeService>& service);

// The parts for one pass at a time, while the service lives.
planner::PlanningSource planning_source(std::weak_ptr<NodeService> service);
planner::ReplannerSource replanner_source(std::weak_ptr<NodeService> service);

}  // namespace tavrin::service::root

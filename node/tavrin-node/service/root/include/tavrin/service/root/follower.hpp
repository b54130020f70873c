#pragma once
// The plan follower's parts as this service lends them: its handles, the members' devices, the
// model store and the GPU layer cap, and the steps of other concerns that following a plan calls.
#include <memory>

#include "tavrin/service/runs/plan_follower.hpp"

namespace tavrin::service::root {

class NodeService;

// The parts of the running service; their `again` gives them anew while the service lives.
std::shared_ptr<const runs::Follower> plan_follower(const std::shared_ptr<NodeService>& service);

}  // namespace tavrin::service::root

#pragma once
// What timing a layer of the running model takes of the running service.
#include <memory>

#include "tavrin/service/runs/layer_timing.hpp"

namespace tavrin::service::root {

class NodeService;

// The service's probe, its flag, model store, facts and output, and the fetch of the timed
// window from the members. The parts hold the service while they are used.
runs::LayerTiming layer_timing(const std::shared_ptr<NodeService>& service);

}  // namespace tavrin::service::root

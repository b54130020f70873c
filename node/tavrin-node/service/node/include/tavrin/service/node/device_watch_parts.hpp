#pragma once
// What the leader's watch of the plan's devices takes of the running service.
#include <memory>

#include "tavrin/service/watches/device_watch.hpp"

namespace tavrin::service::node {

class NodeService;

// The log, the plan board, the events, the telemetry, the peers, the model store, the planner's
// views and the plan gossip of `service`; the parts hold the service while they are used. Only on
// a device with the cluster log.
watches::DeviceWatchParts device_watch_parts(const std::shared_ptr<NodeService>& service);
// The parts for one run of the checks at a time, while the service lives.
watches::DeviceWatchSource device_watch_source(std::weak_ptr<NodeService> service);

}  // namespace tavrin::service::node

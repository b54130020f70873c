#pragma once
// What the leader's watch of the plan's devices, the GPU-memory watch and the engine-core
// adjustment take of the running service.
#include <memory>

#include "tavrin/service/watches/device_watch.hpp"
#include "tavrin/service/watches/device_watches.hpp"

namespace tavrin::service::root {

class NodeService;

// The log, the plan board, the events, the telemetry, the peers, the model store, the planner's
// views and the plan gossip of `service`; the parts hold the service while they are used. Only on
// a device with the cluster log.
watches::DeviceWatchParts device_watch_parts(const std::shared_ptr<NodeService>& service);
// The parts for one run of the checks at a time, while the service lives.
watches::DeviceWatchSource device_watch_source(std::weak_ptr<NodeService> service);

// The plan follower's parts, the GPU layer cap and the output of `service`; they hold the service
// while they are used.
watches::GpuWatchParts gpu_watch_parts(const std::shared_ptr<NodeService>& service);
// The device's facts, the run state and the output of `service`.
watches::EngineCoreParts engine_core_parts(const std::shared_ptr<NodeService>& service);

}  // namespace tavrin::service::root

#pragma once
// What the GPU re-detection and the re-measurement read and change of the running service.
#include <memory>

#include "tavrin/v1/device.hpp"

#include "tavrin/service/root/service.hpp"
#include "tavrin/service/watches/remeasure.hpp"

namespace tavrin::service::root {

// The device's description, GPUs, budget, measurement time and probe, the plan board, the log and
// the publisher's wake-up of `service`; the parts hold the service while they are used.
watches::RemeasureParts remeasure_parts(const std::shared_ptr<NodeService>& service);

}  // namespace tavrin::service::root

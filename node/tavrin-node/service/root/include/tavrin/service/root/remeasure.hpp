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

// A copy of the description as the start-up received it, with the GPUs known now.
v1::DeviceInfo device_with_found_gpus(const NodeService& service);

// Forgets the GPU named `name`: it leaves the device's GPU list, the device's next announcement
// describes it without the GPU, and the engine build is chosen anew at its next start.
void forget_gpu(NodeService& service, const std::string& name);
}  // namespace tavrin::service::root

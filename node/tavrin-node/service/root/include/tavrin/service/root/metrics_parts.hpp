#pragma once
// What the "/metrics" page reads of the running service.
#include <memory>

#include "tavrin/service/root/service.hpp"
#include "tavrin/service/telemetry/metrics.hpp"

namespace tavrin::service::root {

using telemetry::LoopLag;

// The telemetry table, the plan board and the members of `service`; the parts hold the service
// while they are used.
telemetry::MetricsParts metrics_parts(const std::shared_ptr<NodeService>& service);

}  // namespace tavrin::service::root

// The re-measurement's parts, taken from the service's parts.
#include <utility>

#include "tavrin/service/root/remeasure.hpp"

namespace tavrin::service::root {

// Collects the handles a re-measurement reads and reports through, from the device, the probing,
// the plan board and the log. The budget and the announcer are pointers into the service that
// share its ownership, so holding these parts keeps the service alive.
watches::RemeasureParts remeasure_parts(const std::shared_ptr<NodeService>& service) {
  auto& device = service->device;
  return watches::RemeasureParts{
      .data = device.data,
      .unprofiled = device.unprofiled,
      .found_gpus = service->remeasure->found_gpus(),
      .budget = std::shared_ptr<const Named<std::optional<v1::Budget>>>(service, &device.budget),
      .remeasured = service->remeasure->remeasured(),
      .measured_ms = service->remeasure->measured_ms(),
      .probe = service->probing->probe(),
      .board = service->plan_board(),
      .log = service->log_access(),
      .announce = std::shared_ptr<status::Announce>(service, &service->announce),
      .output = service->output};
}

}  // namespace tavrin::service::root

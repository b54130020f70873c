// The re-measurement's parts, taken from the service's parts.
#include <utility>

#include "tavrin/service/node/remeasure.hpp"

namespace tavrin::service::node {

// Each aliasing pointer leads to a member of the service and shares ownership of the whole, so the
// service lives as long as the parts do. What the re-measurement stores through them is at once
// what the rest of the service reads.
watches::RemeasureParts remeasure_parts(const std::shared_ptr<NodeService>& service) {
  auto& device = service->device;
  return watches::RemeasureParts{
      .data = device.data,
      .unprofiled = device.unprofiled,
      .found_gpus =
          std::shared_ptr<Named<std::vector<v1::Accelerator>>>(service, &device.found_gpus),
      .budget = std::shared_ptr<const Named<std::optional<v1::Budget>>>(service, &device.budget),
      .remeasured =
          std::shared_ptr<Named<std::optional<v1::DeviceInfo>>>(service, &device.remeasured),
      .measured_ms = std::shared_ptr<std::atomic<std::int64_t>>(service, &device.measured_ms),
      .probe =
          std::shared_ptr<Named<std::optional<v1::LayerProbe>>>(service, &service->plans.probe),
      .board = service->plan_board(),
      .log = service->log_access(),
      .announce = std::shared_ptr<status::Announce>(service, &service->announce)};
}

// Starts from the unprofiled facts and replaces only the accelerators, with the list found last.
// The work is done on a copy, so the service's own record stays as it was.
v1::DeviceInfo device_with_found_gpus(const NodeService& service) {
  v1::DeviceInfo d = service.device.unprofiled;
  d.accelerators = service.device.found_gpus.copy();
  return d;
}

}  // namespace tavrin::service::node

// The re-measurement's parts, taken from the service's parts.
#include <utility>

#include "tavrin/service/root/remeasure.hpp"

#include "tavrin/engine_host/build_choice.hpp"
#include "tavrin/service/runs/gpu_loss.hpp"

namespace tavrin::service::root {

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
      .announce = std::shared_ptr<status::Announce>(service, &service->announce),
      .output = service->output};
}

v1::DeviceInfo device_with_found_gpus(const NodeService& service) {
  v1::DeviceInfo d = service.device.unprofiled;
  d.accelerators = service.device.found_gpus.copy();
  return d;
}

void forget_gpu(NodeService& service, const std::string& name) {
  service.device.found_gpus.with([&](std::vector<v1::Accelerator>& found) {
    found = runs::without_gpu(std::move(found), name);
  });
  engine_host::forget_engine_choice();
  // The description the device announced last (or the re-measurement it has yet to announce),
  // without the GPU; the processor's measurement stands.
  auto described = service.device.remeasured.copy();
  if (!described)
    described =
        service.status.devices.with([&](const auto& devices) -> std::optional<v1::DeviceInfo> {
          auto it = devices.find(service.id());
          if (it == devices.end()) return std::nullopt;
          return it->second;
        });
  if (!described) described = device_with_found_gpus(service);
  described->accelerators = runs::without_gpu(std::move(described->accelerators), name);
  service.device.remeasured.set(std::move(*described));
  service.announce.raise();
}

}  // namespace tavrin::service::root

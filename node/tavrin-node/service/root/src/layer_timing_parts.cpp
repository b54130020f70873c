// The parts of a layer's timing, taken from the running service.
#include "tavrin/service/root/layer_timing_parts.hpp"

#include "tavrin/service/fetch/fetch_model.hpp"
#include "tavrin/service/root/fetch_parts.hpp"
#include "tavrin/service/root/service.hpp"

namespace tavrin::service::root {

runs::LayerTiming layer_timing(const std::shared_ptr<NodeService>& service) {
  auto fetch_window = [service](Bytes hash, std::vector<LayerWindow> windows,
                                v1::PlacementPlan plan) {
    return fetch::fetch_model_from_member(fetch_parts(service), std::move(hash), std::move(windows),
                                          std::move(plan));
  };
  return runs::LayerTiming{
      .probe = std::shared_ptr<status::Named<std::optional<v1::LayerProbe>>>(service,
                                                                             &service->plans.probe),
      .probing = std::shared_ptr<std::atomic<bool>>(service, &service->plans.probing),
      .models = service->stores.models,
      .device = service->device_facts(),
      .output = service->output,
      .fetch = std::move(fetch_window),
  };
}

}  // namespace tavrin::service::root

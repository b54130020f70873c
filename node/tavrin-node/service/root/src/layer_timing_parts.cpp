// The parts of a layer's timing, taken from the running service.
#include "tavrin/service/root/layer_timing_parts.hpp"

#include "tavrin/service/fetch/model_file.hpp"
#include "tavrin/service/root/fetch_parts.hpp"
#include "tavrin/service/root/service.hpp"

namespace tavrin::service::root {

runs::LayerTiming layer_timing(const std::shared_ptr<NodeService>& service) {
  // The same checked file as the plan follower's engines load.
  auto ready_window = [service](Bytes hash, std::vector<LayerWindow> windows,
                                v1::PlacementPlan plan, boost::asio::any_io_executor blocking) {
    return fetch::ready_model_file(fetch_parts(service), std::move(hash), std::move(windows),
                                   std::move(plan), std::move(blocking));
  };
  return runs::LayerTiming{
      .probe = service->probing->probe(),
      .probing = service->probing->running(),
      .models = service->stores.models,
      .device = service->device_facts(),
      .output = service->output,
      .ready_model = std::move(ready_window),
  };
}

}  // namespace tavrin::service::root

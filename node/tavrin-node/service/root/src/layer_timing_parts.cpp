// The parts of a layer's timing, taken from the running service.
#include "tavrin/service/root/layer_timing_parts.hpp"

#include "tavrin/service/root/service.hpp"

namespace tavrin::service::root {

runs::LayerTiming layer_timing(const std::shared_ptr<NodeService>& service) {
  return runs::LayerTiming{
      .probe = service->probing->probe(),
      .probing = service->probing->running(),
      .models = service->stores.models,
      .device = service->device_facts(),
      .output = service->output,
      // The same checked files as the plan follower's engines load.
      .files = service->fetch,
  };
}

}  // namespace tavrin::service::root

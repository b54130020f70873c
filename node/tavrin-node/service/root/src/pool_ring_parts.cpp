// The pool rings' handles, taken from the service's parts.
#include "tavrin/service/root/pool_ring_parts.hpp"

#include "tavrin/service/root/service.hpp"

namespace tavrin::service::root {

ask::PoolRingParts pool_ring_parts(const std::shared_ptr<NodeService>& service) {
  // Held weakly: the parts go into the watches of the engines' ends, which the service keeps.
  const std::weak_ptr<NodeService> weak = service;
  return ask::PoolRingParts{
      .models = service->stores.models,
      .found_gpus = service->remeasure->found_gpus(),
      .peers = service->peer_access(),
      .devices = std::shared_ptr<const Named<std::map<NodeId, v1::DeviceInfo>>>(
          service, &service->status.devices),
      .work = service->plans.run.work,
      .heads = std::shared_ptr<ask::PoolHeads>(service, &service->plans.pool_heads),
      .routes =
          std::shared_ptr<Named<std::vector<ask::PoolRoute>>>(service, &service->plans.pool_routes),
      .engine = std::shared_ptr<ask::PoolEngine>(service, &service->plans.pool_engine),
      .executor = service->executor(),
      .output = service->output,
      .again = [weak]() -> std::shared_ptr<const ask::PoolRingParts> {
        auto s = weak.lock();
        return s ? std::make_shared<const ask::PoolRingParts>(pool_ring_parts(s)) : nullptr;
      }};
}

}  // namespace tavrin::service::root

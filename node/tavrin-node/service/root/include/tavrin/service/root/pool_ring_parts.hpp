#pragma once
// The handles that the pass over the pool's rings takes, made from the running service.
#include <memory>

#include "tavrin/service/ask/pool_rings.hpp"

namespace tavrin::service::root {

class NodeService;

// The model store, the GPUs found, the peers, the device table, the ring sessions' work, the heads
// with their routes and engine, the executor and the output; the handles hold the service while
// they are used.
ask::PoolRingParts pool_ring_parts(const std::shared_ptr<NodeService>& service);

}  // namespace tavrin::service::root

#pragma once
// The service's parts that the members' gossip reads and changes, handed to the gossip component.
#include <memory>

#include "tavrin/service/gossip/apply.hpp"
#include "tavrin/service/root/service.hpp"

namespace tavrin::service::root {

// Each part shares the service's lifetime; the agreed state is read through a weak link.
gossip::GossipParts gossip_parts(const std::shared_ptr<NodeService>& service);

}  // namespace tavrin::service::root

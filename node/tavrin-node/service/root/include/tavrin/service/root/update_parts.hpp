#pragma once
// The handles that the update's operations and the rollout take, made from the running service.
#include <memory>

#include "tavrin/service/root/service.hpp"
#include "tavrin/service/updates/update_ops.hpp"

namespace tavrin::service::root {

// The administrator test of this device and the run of an update's change, over `service`.
updates::UpdateRights update_rights(std::shared_ptr<NodeService> service);

}  // namespace tavrin::service::root

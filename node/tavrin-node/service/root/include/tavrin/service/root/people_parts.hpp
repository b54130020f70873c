#pragma once
// The handles that the people's operations take, made from the running service.
#include <memory>

#include "tavrin/common/error.hpp"
#include "tavrin/service/people/people_parts.hpp"
#include "tavrin/service/root/service.hpp"

namespace tavrin::service::root {

// The log's access, the device's facts, key and token, the peers, the key app's queue, the device
// table, the state store, the open requests and what a computer last told; the handles hold the
// service while they are used.
people::PeopleParts people_parts(const std::shared_ptr<NodeService>& service);
// The parts for one use at a time, while the service lives.
people::PeopleSource people_source(std::weak_ptr<NodeService> service);

// The administrator test of this device over the service, for the operations outside the people's
// concern that begin with it.
[[nodiscard]] Result<bool> authorize_caller(const NodeService& service);

}  // namespace tavrin::service::root

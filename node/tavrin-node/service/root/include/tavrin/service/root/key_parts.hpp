#pragma once
// The handles that the key app's routes take, made from the running service.
#include <memory>

#include "tavrin/service/key/parts.hpp"

namespace tavrin::service::root {

class NodeService;

// The people's parts and the cluster's name; the parts hold the service while they are used.
key::KeyParts key_parts(const std::shared_ptr<NodeService>& service);

}  // namespace tavrin::service::root

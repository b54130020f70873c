#pragma once
// The anchor's handles and the service's other concerns as the anchor asks them, made from the
// service's parts.
#include <memory>

#include "tavrin/service/anchor/anchor.hpp"

namespace tavrin::service::root {

class NodeService;

// The device's id and data folder, the cluster key and log, the node key, the peers, the state
// store, the plan board and the output.
anchor::AnchorHandles anchor_handles(const NodeService& service);
// The gossip, the model starts, a question's road and the model pull: the service owns the anchor
// and so outlives these.
std::shared_ptr<anchor::AnchorSiblings> anchor_siblings(NodeService& service);

}  // namespace tavrin::service::root

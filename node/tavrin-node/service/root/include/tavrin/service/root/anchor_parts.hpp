#pragma once
// The handles that the anchor takes, made from the running service.
#include <memory>

#include "tavrin/service/anchor/parts.hpp"

namespace tavrin::service::root {

class NodeService;

// The device's facts, the cluster key and log, the peers, the stores, the givers' owners and
// admission, the plan, the gossip's parts, the model starts, a question's road, the model pull and
// the output; the parts hold the service while they are used.
anchor::AnchorParts anchor_parts(const std::shared_ptr<NodeService>& service);
// The anchor's parts for one use at a time, while the service lives.
anchor::AnchorSource anchor_source(std::weak_ptr<NodeService> service);

}  // namespace tavrin::service::root

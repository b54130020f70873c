#pragma once
// The service's side of the ask concern: the handles a question's road takes, made from the
// service's parts.
#include <memory>

#include <boost/asio/awaitable.hpp>

#include "tavrin/v1/plan.hpp"

#include "tavrin/service/ask/road.hpp"
#include "tavrin/service/root/ports.hpp"

namespace tavrin::service::root {

class NodeService;

// What admission on this device's heads reads and writes.
ask::Admission ask_admission(const std::shared_ptr<NodeService>& service);
// This device as a head.
ask::HeadSide ask_head_side(const std::shared_ptr<NodeService>& service);
// The whole road of a question asked on this device; the handles keep the service alive.
ask::AskRoad ask_road(const std::shared_ptr<NodeService>& service);

}  // namespace tavrin::service::root

// The gate of incoming ring links.
#include "tavrin/service/root/tensor_gate.hpp"

#include "tavrin/service/root/service.hpp"

namespace tavrin::service::root {

TensorHandler::TensorHandler(ServiceSlot slot)
    : SlotHandler(std::string(network::kAlpnTensor), std::move(slot), "TensorHandler") {}

network::Task<Result<void>> TensorHandler::serve(std::shared_ptr<NodeService> service,
                                                 network::Connection connection) {
  // A link from a member of a pool ring headed here goes to that ring's head; any other to the
  // running session. A copy of the sending end: no lock is held across the send.
  auto links = service->plans.pool_routes.with(
      [&](const auto& routes) { return pool_route_for(routes, connection.remote_id()); });
  if (!links) links = service->plans.run.tensors.copy();
  service.reset();
  if (!links || links->closed()) {
    connection.close(kCloseNoRing, kNoRingReason);
    co_return Result<void>{};
  }
  // The session that took the link owns it from here; a session that has gone leaves it closed.
  if (!co_await links->send(connection)) connection.close(0, "");
  co_return Result<void>{};
}

}  // namespace tavrin::service::root

// The start-up's protocol handlers: slots, the join handler and the not-served answer.
#include "tavrin/service/root/handlers.hpp"

#include <utility>

#include "tavrin/service/joining/join_handler.hpp"
#include "tavrin/service/root/joining_parts.hpp"

namespace tavrin::service::root {

// Answers incoming connections for protocols that are unserved, still starting or handled by a
// live service. SlotHandler::accept locks the slot's weak pointer and passes the connection to
// serve, which a derived handler such as JoinHandler overrides. Closing a connection with a reason
// counts as success, not as an error.
network::Task<Result<void>> NotServedHandler::accept(network::Connection connection) {
  connection.close(kCloseNotServed, reason());
  co_return Result<void>{};
}

network::Task<Result<void>> SlotHandler::accept(network::Connection connection) {
  std::shared_ptr<NodeService> service = slot_->get().lock();
  // The slot yields nothing both before a service is placed in it and after that service is gone;
  // either way the peer gets the starting answer.
  if (!service) {
    connection.close(kCloseStarting, kStartingReason);
    co_return Result<void>{};
  }
  co_return co_await serve(std::move(service), std::move(connection));
}

network::Task<Result<void>> SlotHandler::serve(std::shared_ptr<NodeService>,
                                               network::Connection connection) {
  connection.close(kCloseNotServed, alpn_ + " is not served by this node yet");
  co_return Result<void>{};
}

JoinHandler::JoinHandler(ServiceSlot slot)
    : SlotHandler(std::string(network::kAlpnJoin), std::move(slot), "JoinHandler") {}

network::Task<Result<void>> JoinHandler::serve(std::shared_ptr<NodeService> service,
                                               network::Connection connection) {
  // The service parameter lives in this coroutine's frame, so the service stays alive until the
  // join exchange ends.
  co_return co_await joining::serve_join(join_acceptance(service), std::move(connection));
}

}  // namespace tavrin::service::root

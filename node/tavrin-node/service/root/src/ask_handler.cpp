// The head's side of "tavrin/ask/1" on the router: the service's head handles, given to the ask
// concern with each question.
#include "tavrin/service/root/ask_handler.hpp"

#include <string>
#include <utility>

#include "tavrin/service/root/service.hpp"

namespace tavrin::service::root {

AskHandler::AskHandler(ServiceSlot slot, ask::AskLimits limits)
    : SlotHandler(std::string(network::kAlpnAsk), std::move(slot), "AskHandler"), limits_(limits) {}

network::Task<Result<void>> AskHandler::serve(std::shared_ptr<NodeService> service,
                                              network::Connection connection) {
  co_return co_await ask::answer_question(ask_head_side(service), std::move(connection), limits_,
                                          taking_);
}

}  // namespace tavrin::service::root

/*
 * Answers every request to stop a model with a refusal of kind unimplemented, without looking at
 * the service.
 */
#include "tavrin/service/node/ask.hpp"

#include "tavrin/service/node/service.hpp"

namespace tavrin::service::node {

boost::asio::awaitable<Answer<v1::StopModelResponse>> stop_model(std::shared_ptr<NodeService>) {
  co_return std::unexpected(Refusal{"StopModel is not built in this node yet", RefusalKind::unimplemented});
}

}  // namespace tavrin::service::node

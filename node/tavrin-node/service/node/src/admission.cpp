#include "tavrin/service/node/ask.hpp"

#include "tavrin/service/node/service.hpp"

namespace tavrin::service::node {

boost::asio::awaitable<Result<std::uint64_t>> admit_ask(std::shared_ptr<NodeService>, NodeId, v1::AskRequest,
                                                        AskSender, std::shared_ptr<plans::HeadEntry>) {
  co_return fail("questions are not admitted by this node yet");
}

}  // namespace tavrin::service::node

#include "tavrin/service/node/ask.hpp"

#include "tavrin/service/node/service.hpp"

namespace tavrin::service::node {

AskStream ask(std::shared_ptr<NodeService>, v1::AskRequest, boost::asio::any_io_executor reader) {
  auto [sender, stream] = AskSteps::make(std::move(reader));
  sender.fail(Refusal{"questions are not answered by this node yet", RefusalKind::unimplemented});
  return std::move(stream);
}

}  // namespace tavrin::service::node

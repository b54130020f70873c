/*
 * Refuses an embeddings request as unimplemented as soon as the coroutine is awaited; its three
 * unnamed arguments are never read.
 */
#include "tavrin/service/node/ask.hpp"

#include "tavrin/service/node/service.hpp"

namespace tavrin::service::node {

boost::asio::awaitable<Answer<EmbeddingVectors>> embeddings(std::shared_ptr<NodeService>, std::string,
                                                            std::vector<std::string>) {
  co_return std::unexpected(Refusal{"Embeddings is not built in this node yet", RefusalKind::unimplemented});
}

}  // namespace tavrin::service::node

// The node's ask port: questions to the cluster's model and embeddings of texts.
#include <boost/asio/this_coro.hpp>

#include "port_support.hpp"
#include "tavrin/service/ask/embeddings.hpp"
#include "tavrin/service/root/ask.hpp"

namespace tavrin::service::root {
namespace {

class NodeAsk final : public api::AskPort {
 public:
  explicit NodeAsk(std::shared_ptr<NodeService> service) : service_(std::move(service)) {}

  boost::asio::awaitable<AskStream> ask(v1::AskRequest request) override {
    auto reader = co_await boost::asio::this_coro::executor;
    co_return co_await on_service(
        service_->executor(),
        [s = service_, reader,
         request = std::move(request)]() mutable -> boost::asio::awaitable<AskStream> {
          co_return ask::ask(ask_road(s), std::move(request), reader);
        });
  }
  api::Later<Embedded> embeddings(std::string model, std::vector<std::string> texts) override {
    co_return co_await on_service(
        service_->executor(),
        ask::embeddings(service_->stores.models, std::move(model), std::move(texts)));
  }

 private:
  std::shared_ptr<NodeService> service_;
};

}  // namespace

std::shared_ptr<api::AskPort> node_ask_port(std::shared_ptr<NodeService> service) {
  return std::make_shared<NodeAsk>(std::move(service));
}

}  // namespace tavrin::service::root

// The node's ask port: questions to the cluster's model, embeddings of texts, and the knowledge
// sets of this device.
#include <boost/asio/this_coro.hpp>

#include "port_support.hpp"
#include "tavrin/service/ask/embeddings.hpp"
#include "tavrin/service/page/knowledge/sets.hpp"
#include "tavrin/service/root/ask.hpp"

namespace tavrin::service::root {
namespace {

class NodeAsk final : public api::AskPort {
 public:
  NodeAsk(std::shared_ptr<NodeService> service, api::BlockingRunner page)
      : service_(std::move(service)), page_(std::move(page)) {}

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
  // The search runs its worker on the page's pool, within the search's own limit.
  boost::asio::awaitable<std::optional<std::vector<std::string>>> search_knowledge(
      std::string set, std::string question) override {
    std::optional<std::vector<nlohmann::ordered_json>> found =
        std::vector<nlohmann::ordered_json>{};
    try {
      co_await page_.run([&, data = service_->device.data] {
        found = page::knowledge::search_for_node(data, set, question);
      });
    } catch (const std::exception&) {
      // A search that failed on the way found nothing.
    }
    if (!found) co_return std::nullopt;
    std::vector<std::string> hits;
    for (const auto& hit : *found) hits.push_back(hit.dump());
    co_return hits;
  }

 private:
  std::shared_ptr<NodeService> service_;
  api::BlockingRunner page_;
};

}  // namespace

std::shared_ptr<api::AskPort> node_ask_port(std::shared_ptr<NodeService> service,
                                            api::BlockingRunner page) {
  return std::make_shared<NodeAsk>(std::move(service), std::move(page));
}

}  // namespace tavrin::service::root

// The node's models port: run and stop the cluster's model, the store's models, the catalogue,
// the model files found on the computer and a pull from the hub.
#include <boost/asio/this_coro.hpp>

#include "tavrin/models/pull.hpp"

#include "port_support.hpp"
#include "tavrin/service/root/ask.hpp"
#include "tavrin/service/root/model_start_parts.hpp"
#include "tavrin/service/runs/models_ops.hpp"

namespace tavrin::service::root {
namespace {

// Carries each model operation from the caller to the service's executor and its answer back.
// Running and stopping the model change the cluster's state, so they pass through the check that
// refuses while the Raft store is halted; listing, finding files and pulling skip it. The
// catalogue needs no service state and is answered directly on the caller's thread.
class NodeModels final : public api::ModelsPort {
 public:
  explicit NodeModels(std::shared_ptr<NodeService> service) : service_(std::move(service)) {}

  v1::ListCatalogResponse list_catalog() override { return runs::catalog_response(); }
  api::Later<v1::RunModelResponse> run_model(v1::RunModelRequest request) override {
    // The parts are gathered on the caller's executor, but the operation itself is a lazy
    // coroutine: none of its body runs until the halt check on the service's executor has passed.
    co_return co_await change_on_service(
        service_, runs::run_model(model_starts(service_), std::move(request)));
  }
  api::Later<v1::StopModelResponse> stop_model() override {
    co_return co_await change_on_service(service_, runs::stop_model(model_starts(service_)));
  }
  api::Later<v1::ListModelsResponse> list_models() override {
    co_return co_await on_service(
        service_->executor(),
        [s = service_]() -> boost::asio::awaitable<Answer<v1::ListModelsResponse>> {
          // The store pointer can be null, and it is dereferenced below, so this is answered as an
          // internal refusal first.
          if (!s->stores.models)
            co_return std::unexpected(
                Refusal{"the model store is not open", RefusalKind::internal});
          co_return runs::list_models(*s->stores.models);
        });
  }
  api::Later<v1::FindModelFilesResponse> find_model_files() override {
    co_return co_await on_service(service_->executor(),
                                  runs::find_model_files(service_->device.data));
  }
  boost::asio::awaitable<PullStream> pull_model(v1::PullModelRequest request,
                                                bool from_this_computer) override {
    // Taken before the switch to the service's executor: inside the lambda the current executor
    // would be the service's, and the stream would be made for the wrong reader.
    auto reader = co_await boost::asio::this_coro::executor;
    co_return co_await on_service(
        service_->executor(),
        [s = service_, reader, request = std::move(request),
         from_this_computer]() mutable -> boost::asio::awaitable<PullStream> {
          // Moves the request out of the closure, which is why the lambda is mutable and may run
          // only once.
          co_return runs::pull_model(s->errands, reader,
                                     runs::store_pull(s->stores.models, models::public_hub()),
                                     std::move(request), from_this_computer);
        });
  }

 private:
  std::shared_ptr<NodeService> service_;
};

}  // namespace

std::shared_ptr<api::ModelsPort> node_models_port(std::shared_ptr<NodeService> service) {
  return std::make_shared<NodeModels>(std::move(service));
}

}  // namespace tavrin::service::root

// Listing the models of this device and pulling one.
#include "tavrin/service/node/models_ops.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

namespace tavrin::service::node {
namespace asio = boost::asio;

Result<bool> model_data_complete(const store::ModelStore& store, const store::Hash& hash) {
  auto info = store.store->blob(hash);
  if (!info) return fail(info.error().kind, "the store: " + info.error().message);
  return *info && (*info)->complete;
}

Answer<v1::ListModelsResponse> list_models(const store::ModelStore& store) {
  auto tags = store::list_model_tags(store);
  if (!tags) return std::unexpected(Refusal{tags.error().message, RefusalKind::internal});
  v1::ListModelsResponse response;
  for (const auto& tag : *tags) {
    auto model = store::read_model_header(store, tag.name);
    if (!model) continue;  // a damaged or unreadable header hides only this model
    auto complete = model_data_complete(store, tag.hash);
    if (!complete) return std::unexpected(Refusal{complete.error().message, RefusalKind::internal});
    v1::ModelInfo info;
    info.name = model->name;
    info.blake3 = tag.hash.hex();
    info.file_bytes = model->file_length();
    info.layer_count = model->layer_count();
    info.complete = *complete;
    response.models.push_back(std::move(info));
  }
  return response;
}

asio::awaitable<Result<void>> store_pull(v1::PullModelRequest, PullSteps::Sender, bool) {
  co_return fail(ErrorKind::NotBuilt,
                 "pulling a model is not built in this node yet: the model store has no download "
                 "from a hub or a file");
}

namespace {

Refusal pull_refusal(const Error& e) {
  return Refusal{e.message,
                 e.is(ErrorKind::NotBuilt) ? RefusalKind::unimplemented : RefusalKind::internal};
}

// The pull's own task; it holds a sending end until the pull has ended, then lets it go.
asio::awaitable<void> run_pull(ModelPull pull, v1::PullModelRequest request,
                               PullSteps::Sender steps, bool from_this_computer) {
  Result<void> outcome;
  try {
    outcome = co_await pull(std::move(request), steps, from_this_computer);
  } catch (const std::exception& e) {
    outcome = fail(std::string("the pull stopped: ") + e.what());
  }
  if (!outcome) steps.fail(pull_refusal(outcome.error()));
}

}  // namespace

PullSteps::Stream pull_model(asio::any_io_executor executor, asio::any_io_executor reader,
                             ModelPull pull, v1::PullModelRequest request,
                             bool from_this_computer) {
  auto [steps, stream] = PullSteps::make(std::move(reader));
  // Owned by the executor: it ends with the pull, whatever becomes of the stream.
  asio::co_spawn(
      executor, run_pull(std::move(pull), std::move(request), std::move(steps), from_this_computer),
      asio::detached);
  return std::move(stream);
}

}  // namespace tavrin::service::node

// Listing the models of this device and pulling one.
#include "tavrin/service/runs/models_ops.hpp"

#include <boost/asio/bind_executor.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "tavrin/common/utf8.hpp"
#include "tavrin/models/catalog.hpp"
#include "tavrin/models/model_names.hpp"
#include "tavrin/models/pull.hpp"
#include "tavrin/ring/model_files.hpp"
#include "tavrin/service/runs/on_pool.hpp"

namespace tavrin::service::runs {
namespace asio = boost::asio;

asio::awaitable<v1::FindModelFilesResponse> find_model_files(std::filesystem::path data) {
  using Finds = std::vector<ring::ModelFileFind>;
  // The walk owns its copy of the path, as it runs apart from this coroutine's frame.
  std::function<Result<Finds>()> walk = [data = std::move(data)]() -> Result<Finds> {
    return ring::find_model_files(data);
  };
  auto finds = co_await on_pool({}, std::move(walk));
  v1::FindModelFilesResponse response;
  if (!finds) co_return response;  // the walk itself broke down: nothing to show
  for (const auto& find : *finds) {
    v1::ModelFile file;
    file.path = lossy_utf8(find.path.string());
    file.size = find.size;
    response.files.push_back(std::move(file));
  }
  co_return response;
}

// Fails as a whole when the tags cannot be listed or a model's completeness cannot be determined;
// a header that cannot be read leaves out just its own model.
api::Answer<v1::ListModelsResponse> list_models(const store::ModelStore& store) {
  auto tags = store::list_model_tags(store);
  if (!tags)
    return std::unexpected(api::ApiError{tags.error().message, api::ApiErrorKind::internal});
  v1::ListModelsResponse response;
  for (const auto& tag : *tags) {
    auto model = store::read_model_header(store, tag.name);
    if (!model) continue;  // a damaged or unreadable header hides only this model
    // A model with data lacking is still listed, with `complete` false; only a failed check is an
    // error.
    auto complete = model_data_complete(store, tag.hash);
    if (!complete)
      return std::unexpected(api::ApiError{complete.error().message, api::ApiErrorKind::internal});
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

namespace {

// Pulls block on the network and the disk: they run on threads of their own.
asio::thread_pool& pull_threads() {
  // Created on first use and shared by all pulls. A pull holds its thread until it ends, so two
  // run at a time and a third waits for a free thread.
  static asio::thread_pool pool(2);
  return pool;
}

// Turns a pull's event into the step sent to the reader: Added becomes the finished model, and any
// other kind counts as progress.
v1::PullModelResponse pull_step(models::PullEvent event) {
  v1::PullModelResponse step;
  if (event.kind == models::PullEvent::Kind::Added) {
    v1::ModelInfo info;
    info.name = std::move(event.name);
    info.blake3 = std::move(event.blake3);
    info.file_bytes = event.size;
    info.layer_count = event.layers;
    info.complete = true;
    step.set_added(std::move(info));
  } else {
    // A total that is not known yet is sent as 0, so a reader must not divide by it unchecked.
    step.set_progress({.stage = std::move(event.stage),
                       .done_bytes = event.done,
                       .total_bytes = event.total.value_or(0)});
  }
  return step;
}

}  // namespace

// The returned function shares ownership of the store and keeps its own hub source, so it can be
// called after this one has returned. Each call does its blocking work on a pull thread and
// finishes on the executor it began on.
ModelPull store_pull(std::shared_ptr<store::ModelStore> models, store::HubSource hub) {
  return [models = std::move(models), hub = std::move(hub)](
             v1::PullModelRequest request, PullSteps::Sender steps,
             bool from_this_computer) -> asio::awaitable<Result<void>> {
    if (!models) co_return fail("the model store is not open");
    models::PullRequest pull{request.repo, request.quant, request.path, request.file,
                             from_this_computer};
    // The first post moves the coroutine to a pull thread and the second brings it back here, so
    // the threads of `home` stay free during the download and the caller goes on where it was.
    auto home = co_await asio::this_coro::executor;
    co_await asio::post(asio::bind_executor(pull_threads(), asio::use_awaitable));
    // Carries the outcome past the try block: a co_await is not allowed inside a catch handler, so
    // an exception is first turned into an error and the way back to `home` comes after.
    Result<store::WindowedModel> added = fail("the pull stopped before its end");
    try {
      added = models::pull_model(pull, *models, hub, [&steps](models::PullEvent e) {
        steps.send(pull_step(std::move(e)));
      });
    } catch (const std::exception& e) {
      added = fail(std::string("the pull stopped: ") + e.what());
    }
    co_await asio::post(asio::bind_executor(home, asio::use_awaitable));
    // The stored model itself is dropped here; the reader hears of it through the Added event.
    if (!added) co_return std::unexpected(added.error());
    co_return Result<void>{};
  };
}

namespace {

// Keeps a feature that was not built in apart from a pull that went wrong; every other kind of
// error is reported as internal.
api::ApiError pull_refusal(const Error& e) {
  return api::ApiError{e.message, e.is(ErrorKind::NotBuilt) ? api::ApiErrorKind::unimplemented
                                                            : api::ApiErrorKind::internal};
}

// The pull's own task; it holds a sending end until the pull has ended, then lets it go.
asio::awaitable<void> run_pull(ModelPull pull, v1::PullModelRequest request,
                               PullSteps::Sender steps, bool from_this_computer) {
  Result<void> outcome;
  try {
    // `steps` is copied, not moved, so that this task still has a sender to report a failure with
    // once the pull has returned.
    outcome = co_await pull(std::move(request), steps, from_this_computer);
  } catch (const std::exception& e) {
    outcome = fail(std::string("the pull stopped: ") + e.what());
  }
  if (!outcome) steps.fail(pull_refusal(outcome.error()));
}

}  // namespace

// Returns at once with the reading end, while the pull runs as a task of `owner`. Dropping the
// stream does not by itself cancel that task.
PullSteps::Stream pull_model(TaskGroup& owner, asio::any_io_executor reader, ModelPull pull,
                             v1::PullModelRequest request, bool from_this_computer) {
  auto [steps, stream] = PullSteps::make(std::move(reader));
  // It ends with the pull, whatever becomes of the stream.
  owner.spawn(run_pull(std::move(pull), std::move(request), std::move(steps), from_this_computer));
  // The move has to be written out: a name from a structured binding is not moved by a plain
  // return.
  return std::move(stream);
}

v1::ListCatalogResponse catalog_response() {
  v1::ListCatalogResponse response;
  for (const auto& entry : models::builtin_catalog()) {
    // The reference stays valid for this round only, since the next emplace_back may move the
    // vector's elements.
    v1::CatalogModel& model = response.models.emplace_back();
    model.name = std::string(entry.name);
    model.repo = std::string(entry.repo);
    model.total_params_b = static_cast<float>(entry.total_params_b);
    model.active_params_b = static_cast<float>(entry.active_params_b);
    model.license = std::string(entry.license);
    for (const auto& q : entry.quants)
      model.quants.push_back(v1::CatalogQuant{std::string(q.name), q.parts, q.bytes});
  }
  return response;
}

std::string model_style_text(const std::filesystem::path& data, std::string_view model) {
  return models::to_json(models::style_for_model(data, model)).dump();
}
// Loads from `data` on each call and keeps nothing in between, as model_names_text does too.
std::string api_features_text(const std::filesystem::path& data) {
  return models::to_json(models::load_api_features(data)).dump();
}
std::string model_names_text(const std::filesystem::path& data) {
  return models::to_json(models::load_model_names(data)).dump();
}

}  // namespace tavrin::service::runs

// Embeddings: an embedding model of this device's own store turns texts into vectors. Such a model
// is not split over a ring; the device embeds with a whole file of its own.
#include <fmt/format.h>

#include "tavrin/engine_host/build_choice.hpp"
#include "tavrin/engine_host/engine_location.hpp"
#include "tavrin/ring/engine.hpp"
#include "tavrin/service/ask/embeddings.hpp"
#include "tavrin/service/core/output.hpp"
#include "tavrin/service/fetch/model_file.hpp"
#include "tavrin/service/people/refusal.hpp"
#include "tavrin/store/gguf.hpp"

namespace tavrin::service::ask {
namespace asio = boost::asio;

namespace {

using api::Answer;
using api::Embedded;
using people::Refusal;
using people::RefusalKind;

// What a request may carry at most, as the serving routes allow it.
constexpr std::size_t kMostTexts = 512;

// A model that is not there or does not embed: the state does not allow the request.
Refusal refused(std::string text) {
  return Refusal{std::move(text), RefusalKind::failed_precondition};
}

// The named model, or the first of the store's models that embeds.
Answer<store::WindowedModel> choose_model(const store::ModelStore& models,
                                          const std::string& name) {
  if (!name.empty()) {
    auto model = store::read_model_header(models, name);
    if (!model) return std::unexpected(refused(model.error().message));
    if (!store::is_embedding_model(model->gguf))
      return std::unexpected(refused(name + " is not an embedding model"));
    return std::move(*model);
  }
  auto tags = store::list_model_tags(models);
  if (!tags) return std::unexpected(Refusal{tags.error().message, RefusalKind::internal});
  for (const auto& tag : *tags) {
    // By hash: a name may read as another model's hash.
    auto model = store::read_model_header(models, tag.hash.hex());
    if (model && store::is_embedding_model(model->gguf)) {
      model->name = tag.name;  // answered by its name, not its hash
      return std::move(*model);
    }
  }
  return std::unexpected(
      refused("this device holds no embedding model: add one from a file (nomic-embed-text-v2-moe "
              "is one)"));
}

// The whole file the engine loads: the file the model was added from while it is unchanged, else
// the store's own data file.
Answer<std::filesystem::path> whole_model_file(const store::ModelStore& models,
                                               const store::WindowedModel& model) {
  auto blob = models.store->blob(model.hash);
  if (!blob)
    return std::unexpected(Refusal{"the store: " + blob.error().message, RefusalKind::internal});
  if (!*blob || !(*blob)->complete)
    return std::unexpected(refused(
        fmt::format("this device holds only part of {}: start it where all of it is", model.name)));
  auto file = store::open_model_source(models, model);
  if (!file)
    return std::unexpected(
        refused(fmt::format("the file that {} was added from is gone or changed and the store "
                            "keeps no copy: add the model again",
                            model.name)));
  return std::move(*file);
}

}  // namespace

asio::awaitable<Answer<Embedded>> embeddings(std::shared_ptr<store::ModelStore> models,
                                             std::string model, std::vector<std::string> texts) {
  if (texts.empty() || texts.size() > kMostTexts)
    co_return std::unexpected(
        Refusal{fmt::format("give 1 to {} texts to embed, not {}", kMostTexts, texts.size()),
                RefusalKind::invalid_argument});
  if (!models)
    co_return std::unexpected(
        Refusal{"this device has no model store", RefusalKind::failed_precondition});
  auto chosen = choose_model(*models, model);
  if (!chosen) co_return std::unexpected(std::move(chosen.error()));
  auto file = whole_model_file(*models, *chosen);
  if (!file) co_return std::unexpected(std::move(file.error()));

  const std::string program =
      engine_host::engine_executable_path(&engine_host::choose_engine_build).string();
  // The embedder keeps one engine for the node and takes one request at a time under its own lock.
  // Before an engine loads the file, the model's bytes in it are checked against its hash, as for
  // the plan's engines: a file that does not match is never loaded.
  // Named first: g++ 12 destroys class temporaries of an awaited expression twice.
  auto body = [program, models, model = *chosen, path = file->string(), texts = std::move(texts)] {
    const auto checked = [&]() -> Result<void> {
      const std::vector<LayerWindow> whole{{0, model.layer_count() + 1}};
      auto prepared = fetch::prepare_model_file(*models, model, whole, core::Output{});
      if (!prepared) return std::unexpected(prepared.error());
      if (prepared->path != std::filesystem::path(path))
        return fail(ErrorKind::Corrupt,
                    fmt::format("the store's copy of {} does not match the model's hash: it is "
                                "not loaded; add the model again",
                                model.name));
      return {};
    };
    return ring::embed_texts(program, path, texts, checked);
  };
  auto embedded = co_await ring::run_on_engine(std::move(body));
  if (!embedded) co_return std::unexpected(refused(embedded.error().message));
  co_return Embedded{chosen->name, std::move(embedded->vectors), embedded->tokens};
}

}  // namespace tavrin::service::ask

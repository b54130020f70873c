// The training routes: recipes, the tokenizer try, and the environment's routes merged in.
#include "tavrin/service/page/training/routes.hpp"
#include "tavrin/service/page/jobs/page_route.hpp"

#include <boost/asio/awaitable.hpp>

#include <memory>
#include <optional>
#include <string>

#include "tavrin/api/json_reply.hpp"
#include "tavrin/common/json_body.hpp"
#include "tavrin/common/trim.hpp"
#include "tavrin/common/utf8.hpp"
#include "tavrin/device/tools.hpp"
#include "tavrin/service/page/jobs/page_names.hpp"
#include "tavrin/service/page/jobs/route_helpers.hpp"
#include "tavrin/service/page/jobs/worker_start.hpp"
#include "tavrin/service/page/training/bodies.hpp"
#include "tavrin/service/page/training/recipes.hpp"
#include "tavrin/service/page/training/run_routes.hpp"
#include "tavrin/service/page/training/version_routes.hpp"

namespace tavrin::service::page::training {
using Json = nlohmann::ordered_json;

namespace {

// The folders are read on the blocking pool, so the server's own threads stay free. The lambda may
// use the locals by reference because the coroutine waits for it before it goes on.
asio::awaitable<Response> list_recipes(std::shared_ptr<const TrainingHandles> h, Request request) {
  Json body;
  co_await h->blocking.run([&] {
    auto code = device::find_worker_code();
    if (!code) {
      // Without the worker code the own recipes are not listed either, and "worker" false lets the
      // page tell this from an empty list.
      body = Json{{"recipes", Json::array()}, {"worker", false}};
      return;
    }
    Json recipes = list_recipe_files(*code / "recipes", false);
    for (auto& own : list_recipe_files(recipes_folder(h->data), true))
      recipes.push_back(std::move(own));
    body = Json{{"recipes", std::move(recipes)}, {"worker", true}};
  });
  co_return api::json_reply_no_store(200, body);
}

asio::awaitable<Response> add_recipe(std::shared_ptr<const TrainingHandles> h, Request request) {
  auto recipe = json::read_body<NewRecipe>(request.message.body(), kNewRecipe);
  if (!recipe) co_return api::error_body(400, std::string(kGiveRecipe));
  // Trimming serves only the test for emptiness; the size is counted in bytes of the text as sent,
  // and that text is what gets kept.
  if (trim_unicode(recipe->text).empty() || recipe->text.size() > kRecipeMost)
    co_return api::error_body(400, std::string(kRecipeSize));
  // A check that failed on the way read nothing.
  const auto kept = co_await jobs::value_on<Result<KeptRecipe>>(
      h->blocking, [&] { return keep_recipe(h->data, recipe->text); });
  if (!kept) co_return api::error_body(400, std::string(kWorkerCouldNotRead));
  // There are two layers: the outer one is empty when the call itself broke, the inner one holds
  // the refusal of keep_recipe with its own kind and message.
  if (!*kept) co_return jobs::refusal((*kept).error());
  const auto& k = **kept;
  co_return api::json_reply_no_store(200,
                                     Json{{"file", k.file}, {"id", k.id}, {"version", k.version}});
}

asio::awaitable<Response> try_tokenizer(std::shared_ptr<const TrainingHandles> h, Request request) {
  auto cut = json::read_body<Cut>(request.message.body(), kCut);
  if (!cut) co_return api::error_body(400, std::string(kNameModelAndText));
  // A view into `cut`, which lives in the coroutine's frame and so outlasts the wait below.
  const std::string_view base = trim_unicode(cut->base);
  // A leading '-' is refused because such a name would read as an option wherever it is handed to
  // a program as an argument.
  if (base.empty() || base.size() > kBaseMost || base.front() == '-' ||
      trim_unicode(cut->text).empty())
    co_return api::error_body(400, std::string(kNameModelAndText));
  if (!device::find_worker_code()) co_return api::error_body(503, std::string(jobs::kNotInstalled));
  // A long text is shortened and not refused, so the answer covers only its first characters.
  const std::string text = first_characters(cut->text, kCutCharactersMost);
  std::optional<Json> answer;
  try {
    co_await h->blocking.run([&] { answer = tokens_call(h->data, base, text, h->limits); });
  } catch (const std::exception&) {
    // An exception and a missing answer end alike, as the 504 below. An answer that holds an
    // "error" text is different: the worker did speak, and its words go out with a 502.
    answer.reset();
  }
  if (!answer) co_return api::error_body(504, std::string(kAlphabetSilent));
  if (answer->is_object())
    if (const auto error = answer->find("error"); error != answer->end() && error->is_string())
      co_return api::error_body(502, error->get<std::string>());
  co_return api::json_reply_no_store(200, *answer);
}

}  // namespace

// The handles move into one shared constant object, which each page route holds on to, so they
// outlive this function for as long as a handler may need them.
api::Router training_routes(TrainingHandles handles) {
  auto h = std::make_shared<const TrainingHandles>(std::move(handles));
  api::Router router;
  router.route(http::verb::get, "/training/v1/recipes", jobs::page_route(h, list_recipes));
  router.route(http::verb::post, "/training/v1/recipes", jobs::page_route(h, add_recipe));
  router.merge(environment_routes(h->data, h->blocking, h->sources, h->check_limits));
  router.route(http::verb::post, "/training/v1/tokens", jobs::page_route(h, try_tokenizer));
  router.merge(license_route(h->hub));

  // The queue and the version workers are made once and held by shared pointers, so the copies of
  // `runs` given to the run routes and the version routes work on the same ones.
  RunHandles runs{h->data, h->blocking, std::make_shared<RunQueue>(h->data, h->gpu_limit),
                  std::make_shared<VersionWorkers>(h->data)};
  // Waiting runs are taken up again before the run routes are added, so no request through this
  // router can reach the queue earlier. The worker code is looked for once, when the router is
  // built.
  if (device::find_worker_code()) runs.runs->restore_waiting_runs();
  router.merge(run_routes(runs));
  router.merge(version_routes(runs));
  return router;
}

}  // namespace tavrin::service::page::training

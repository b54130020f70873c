// The served models of this device's own page: listed with their workers, served, removed.
#include <optional>
#include <string>

#include "handlers.hpp"
#include "tavrin/api/json_reply.hpp"
#include "tavrin/common/json_body.hpp"
#include "tavrin/common/name_rules.hpp"
#include "tavrin/common/time.hpp"
#include "tavrin/common/trim.hpp"
#include "tavrin/service/page/jobs/page_names.hpp"
#include "tavrin/service/page/jobs/page_route.hpp"
#include "tavrin/service/page/vision/bodies.hpp"

namespace tavrin::service::page::vision {

// Answers the page's requests to list, add and remove served models. The handlers do their file
// work in a lambda on the blocking runner, which fills the coroutine's locals by reference, and
// they choose the reply from those locals after the co_await. Changes go through
// ServedFile::change, whose callback edits the list in place and returns a bool; removing a model
// also removes its worker.
asio::awaitable<Response> list_served(std::shared_ptr<State> state, Request request) {
  const auto names = state->handles.workers->names();
  std::vector<Json> list;
  co_await state->handles.blocking.run([&] { list = state->served.read(); });
  mark_loaded(list, names);
  Json served = Json::array();
  for (auto& entry : list) served.push_back(std::move(entry));
  co_return api::json_reply_no_store(200, Json{{"served", std::move(served)}});
}

asio::awaitable<Response> serve_model(std::shared_ptr<State> state, Request request) {
  auto serve = json::read_body<Serve>(request.message.body(), kServe);
  if (!serve) co_return api::error_body(400, std::string(kGiveNameAndModel));
  const std::string name(trim_unicode(serve->name));
  // The rule is checked on the trimmed name, which is also the one stored and sent back.
  if (!is_plain_name(name)) co_return api::error_body(400, std::string(kPlainNameRefusal));
  Weights weights;
  Result<void> written;
  co_await state->handles.blocking.run([&] {
    weights = model_weights(state->handles.data, serve->model);
    // Without usable weights the list is not touched, and the status test after the run answers
    // before written is looked at.
    if (weights.status != 200) return;
    Json entry{{"name", name},
               {"model", serve->model},
               {"spec", weights.text},
               {"conf", usable_conf(serve->conf).value_or(kDefaultConf)},
               {"added", now_unix_ms()}};
    written = state->served.change([&](std::vector<Json>& list) {
      // Removing first keeps one entry per name: serving a name again replaces its entry and moves
      // it to the end.
      remove_by_name(list, name);
      list.push_back(std::move(entry));
      return true;
    });
  });
  if (weights.status != 200)
    co_return api::error_body(weights.status, std::string(weights.refusal));
  if (!written) co_return api::error_body(500, written.error().message);
  co_return api::json_reply_no_store(200, Json{{"name", name}});
}

asio::awaitable<Response> remove_served(std::shared_ptr<State> state, Request request) {
  const std::string name = request.params["name"];
  bool removed = false;
  Result<void> written;
  co_await state->handles.blocking.run([&] {
    written = state->served.change([&](std::vector<Json>& list) {
      removed = remove_by_name(list, name);
      // An unknown name returns false here, as the list is unchanged.
      return removed;
    });
    // The worker stops whether or not the shorter list could be written.
    if (removed) state->handles.workers->remove(name);
  });
  // An unknown name is answered before the write result is considered, so a write error is
  // reported only for a model that was in the list.
  if (!removed) co_return api::error_body(404, std::string(kNoSuchServed));
  if (!written) co_return api::error_body(500, written.error().message);
  co_return jobs::no_content();
}

}  // namespace tavrin::service::page::vision

// The knowledge routes.
#include "tavrin/service/page/knowledge/routes.hpp"
#include "tavrin/service/page/jobs/page_route.hpp"

#include <boost/asio/awaitable.hpp>

#include <memory>
#include <optional>
#include <string>

#include "tavrin/api/json_reply.hpp"
#include "tavrin/common/json_body.hpp"
#include "tavrin/common/time.hpp"
#include "tavrin/common/trim.hpp"
#include "tavrin/device/tools.hpp"
#include "tavrin/service/page/jobs/page_names.hpp"
#include "tavrin/service/page/jobs/route_helpers.hpp"
#include "tavrin/service/page/jobs/worker_start.hpp"
#include "tavrin/service/page/knowledge/bodies.hpp"
#include "tavrin/service/page/knowledge/query.hpp"
#include "tavrin/service/page/knowledge/sets.hpp"

namespace tavrin::service::page::knowledge {
using Json = nlohmann::ordered_json;

namespace {

// What the routes share for the router's life: the data folder, the blocking runner, and the
// builds that this process follows.
struct Routes {
  KnowledgeHandles handles;
  // Held by shared pointer because each build's end callback keeps a copy to take its id out.
  // `Routes` is shared as const, yet the set it points to can still be changed.
  std::shared_ptr<Builds> builds = std::make_shared<Builds>();
};
using Shared = std::shared_ptr<const Routes>;

// A parameter that is absent comes back empty, which `is_knowledge_id` rejects, so the routes
// answer it with 404.
std::string param(const Request& request, std::string_view name) {
  const auto it = request.params.find(name);
  return it == request.params.end() ? std::string() : it->second;
}

asio::awaitable<Response> list(Shared r, Request request) {
  Json body;
  // Listing may also write, since it settles abandoned records. The captures by reference hold
  // because the coroutine's frame lives on while it waits here.
  co_await r->handles.blocking.run([&] {
    body["sets"] = list_sets(r->handles.data, *r->builds);
    // A missing worker package does not fail the list: the sets are still shown, with "worker"
    // false.
    body["worker"] = device::find_worker_code().has_value();
  });
  co_return api::json_reply_no_store(200, body);
}

asio::awaitable<Response> create(Shared r, Request request) {
  auto asked = json::read_body<Create>(request.message.body(), kCreate);
  if (!asked) co_return api::error_body(400, std::string(kCreateRefused));
  const auto made = co_await jobs::result_on<std::string>(
      r->handles.blocking, [&] { return create_set(r->handles.data, r->builds, *asked); },
      "the set was not made");
  // The error's kind picks the status: Invalid gives 400, Unavailable 503, Io and Failed 500.
  if (!made) co_return jobs::refusal(made.error());
  Json body;
  // The answer goes out once the build has started, not when it is done; the set's "state" in the
  // list tells how it went.
  body["id"] = *made;
  co_return api::json_reply_no_store(200, body);
}

asio::awaitable<Response> search(Shared r, Request request) {
  const std::string id = param(request, "id");
  std::error_code ec;
  // The id's form is tested before it becomes part of a path, and the `error_code` overload makes
  // a failed lookup count as no folder instead of throwing. `search_set` repeats both tests, so an
  // index that disappears in between still ends in 404.
  if (!is_knowledge_id(id) ||
      !fs::is_directory(knowledge_folder(r->handles.data) / id / "index", ec))
    co_return api::error_body(404, std::string(kNotSearchable));
  const SearchQuery query = search_query(jobs::query_of(request));
  // Trimming serves only this test; the worker gets the question with its white space.
  if (trim_unicode(query.question).empty()) co_return api::error_body(400, "ask a question");
  if (!device::find_worker_code()) co_return api::error_body(503, std::string(jobs::kNotInstalled));
  std::optional<Searched> searched;
  try {
    // No limit is passed, so this holds a place on the blocking runner for as long as the worker
    // runs.
    co_await r->handles.blocking.run(
        [&] { searched = search_set(r->handles.data, id, query.question, query.k); });
  } catch (const std::exception&) {
    // Left empty, it marks a search that threw, apart from the ends that `search_set` reports
    // itself.
    searched.reset();
  }
  if (!searched) co_return api::error_body(500, "the search did not run");
  switch (searched->end) {
    case SearchEnd::Found: {
      Json body;
      // This can be null: a "found" answer without "hits" is still a success.
      body["hits"] = std::move(searched->hits);
      co_return api::json_reply_no_store(200, body);
    }
    case SearchEnd::NotHere: co_return api::error_body(404, searched->message);
    case SearchEnd::NoPackage: co_return api::error_body(503, searched->message);
    // The system's text in `message` is not passed on to the page; both ends get the same general
    // words.
    case SearchEnd::NotRun:
    case SearchEnd::TimedOut: co_return api::error_body(500, "the search did not run");
    case SearchEnd::NotAnswered: co_return api::error_body(500, searched->message);
    case SearchEnd::Refused: co_return api::error_body(400, searched->message);
  }
  // Every `SearchEnd` value returns above; this line covers a value outside the enum.
  co_return api::error_body(500, "the search did not answer");
}

asio::awaitable<Response> list_wrong(Shared r, Request request) {
  Json body;
  // Tells a set that is not here (404) from one with no wrong answers yet (200 with an empty
  // array).
  bool found = false;
  co_await r->handles.blocking.run([&] {
    const auto set = set_with_record(r->handles.data, param(request, "id"));
    // Leaves only the lambda; the 404 is given after the wait, from `found`.
    if (!set) return;
    found = true;
    body["wrong"] = list_wrong_answers(*set);
  });
  if (!found) co_return api::error_body(404, std::string(kNoSet));
  co_return api::json_reply_no_store(200, body);
}

asio::awaitable<Response> add_wrong(Shared r, Request request) {
  std::optional<fs::path> set;
  co_await r->handles.blocking.run(
      [&] { set = set_with_record(r->handles.data, param(request, "id")); });
  // The set is judged before the body, so an unknown set gives 404 even when the body is bad too.
  if (!set) co_return api::error_body(404, std::string(kNoSet));
  auto wrong = json::read_body<Wrong>(request.message.body(), kWrong);
  if (!wrong) co_return api::error_body(400, std::string(kWrongRefused));
  // `add_wrong_answer` waits for the file's lock and writes to disk, so it runs on the blocking
  // runner. A full list comes back as Precondition, which `refusal` turns into 409.
  const auto kept = co_await jobs::result_on<std::uint64_t>(
      r->handles.blocking, [&] { return add_wrong_answer(*set, *wrong, now_unix_ms()); },
      "the answer was not kept");
  if (!kept) co_return jobs::refusal(kept.error());
  Json body;
  // The number of answers now kept, where the GET route uses the same key for the list itself.
  body["wrong"] = *kept;
  co_return api::json_reply_no_store(200, body);
}

}  // namespace

api::Router knowledge_routes(KnowledgeHandles handles) {
  // All the routes must share this one object: `list` looks in the `builds` that `create` fills,
  // and with a separate set it would settle a running build as failed.
  auto r = std::make_shared<const Routes>(Routes{std::move(handles)});
  api::Router router;
  router.route(http::verb::get, "/knowledge/v1/sets", jobs::page_route(r, list));
  router.route(http::verb::post, "/knowledge/v1/sets", jobs::page_route(r, create));
  router.route(http::verb::get, "/knowledge/v1/sets/{id}/search", jobs::page_route(r, search));
  router.route(http::verb::get, "/knowledge/v1/sets/{id}/wrong", jobs::page_route(r, list_wrong));
  router.route(http::verb::post, "/knowledge/v1/sets/{id}/wrong", jobs::page_route(r, add_wrong));
  return router;
}

}  // namespace tavrin::service::page::knowledge

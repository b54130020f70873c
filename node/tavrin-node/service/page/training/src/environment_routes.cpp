// The training environment's routes.
#include "tavrin/service/page/training/environment_routes.hpp"
#include "tavrin/service/page/jobs/page_route.hpp"

#include <optional>
#include <string_view>

#include "tavrin/api/json_reply.hpp"
#include "tavrin/device/tools.hpp"
#include "tavrin/service/page/jobs/page_names.hpp"

namespace tavrin::service::page::training {
using Json = nlohmann::ordered_json;

namespace {

// Whether a piece of the raw query, split at "&", is exactly "size=1" (nothing is decoded).
bool size_asked(std::string_view target) {
  const auto mark = target.find('?');
  if (mark == std::string_view::npos) return false;
  std::string_view query = target.substr(mark + 1);
  // Walks the pieces from the left: for "?a=1&size=1" the first pass compares "a=1", drops four
  // characters and then matches "size=1". "size=10" does not match, since the whole piece is
  // compared.
  for (;;) {
    const auto amp = query.find('&');
    // Without a further '&', amp is npos and substr takes all that is left, so the last piece is
    // compared before the loop gives up.
    if (query.substr(0, amp) == "size=1") return true;
    if (amp == std::string_view::npos) return false;
    query.remove_prefix(amp + 1);
  }
}

}  // namespace

api::Router environment_routes(fs::path data_dir, api::BlockingRunner blocking,
                               EnvironmentSources sources, CheckLimits limits) {
  api::Router router;
  router.route(http::verb::post, "/training/v1/environment/install",
               jobs::page_route([data_dir, sources](Request) -> asio::awaitable<Response> {
                 // A Precondition error means that a making already goes on in this process, hence
                 // 409; a thread that could not be started gives 500.
                 if (auto started = start_environment_install(data_dir, sources); !started) {
                   const unsigned status =
                       started.error().kind == ErrorKind::Precondition ? 409 : 500;
                   co_return api::json_error(status, started.error().message);
                 }
                 Json body;
                 body["install"] = read_environment_state(data_dir);
                 co_return api::json_reply_no_store(202, body);
               }));
  router.route(
      http::verb::get, "/training/v1/environment",
      jobs::page_route([data_dir, blocking, limits](Request request) -> asio::awaitable<Response> {
        Json body;
        // Read before the check, which may take until its limit, so "install" shows the state as
        // it was when the request came.
        Json install = read_environment_state(data_dir);
        // Without the worker's code there is nothing to ask: the answer has no "found" key at all,
        // unlike the null of a check that failed.
        if (!device::find_worker_code()) {
          body["worker"] = false;
          body["install"] = std::move(install);
          co_return api::json_reply_no_store(200, body);
        }
        const bool size = size_asked(request.message.target());
        std::optional<Json> found;
        try {
          // environment_check sleeps and joins a thread, so it goes through the blocking runner.
          // The lambda writes into `found` by reference, which lives in this coroutine's frame
          // across the wait.
          co_await blocking.run([&] { found = environment_check(data_dir, size, limits); });
        } catch (const std::exception&) {
          // A throw counts as a check without a report: the page still gets 200, with "found"
          // null.
          found.reset();
        }
        body["worker"] = true;
        body["found"] = found ? std::move(*found) : Json(nullptr);
        body["install"] = std::move(install);
        co_return api::json_reply_no_store(200, body);
      }));
  return router;
}

}  // namespace tavrin::service::page::training

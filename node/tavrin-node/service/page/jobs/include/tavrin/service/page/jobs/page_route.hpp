#pragma once
// The one guard of the routes of this computer's own page, "only this computer": a caller
// elsewhere gets 403 with an empty body before anything of its request is used. Every page route
// is made with `page_route`, which guards once, in front of its handler; a route whose work is
// plain blocking code (files of the data folder, a one-shot worker) has it run on the page's
// runner, so that no server thread waits on it. Beside them, what the features' routes share: the
// record of the data folder and the runner, the results of work on the runner, the empty answer.
#include <exception>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "tavrin/api/blocking.hpp"
#include "tavrin/api/http.hpp"
#include "tavrin/api/json_reply.hpp"
#include "tavrin/common/error.hpp"

namespace tavrin::service::page::jobs {

// What a feature whose routes need nothing more works with: the data folder, and the runner on
// which their file and worker work runs.
struct PageHandles {
  std::filesystem::path data;
  api::BlockingRunner blocking;
};
// The same with the bounds of the feature's calls (how long a worker may take).
template <class Limits>
struct LimitedPageHandles {
  std::filesystem::path data;
  api::BlockingRunner blocking;
  Limits limits{};
};

// Whether the request comes from this computer as the page's routes ask it: a loopback peer, a
// Host header that names a loopback address or "localhost" with its port, and an Origin, when
// there is one, naming one too.
bool from_this_computer(const api::Request& request);

// The guard as a check of a request's head, for a route whose body must not even be read from
// elsewhere.
boost::asio::awaitable<std::optional<api::Response>> this_computer_head(api::Request& request);

// Runs `work` on the runner; what it throws is a 500 with its text.
boost::asio::awaitable<api::Response> on_blocking(const api::BlockingRunner& blocking,
                                                  std::function<api::Response()> work);

// What `work` gives on the runner; none when it threw there.
template <class T>
boost::asio::awaitable<std::optional<T>> value_on(const api::BlockingRunner& blocking,
                                                  std::function<T()> work) {
  std::optional<T> given;
  try {
    co_await blocking.run([&] { given = work(); });
  } catch (const std::exception&) {
    given.reset();
  }
  co_return given;
}
// The same for work that may fail: what it throws fails with its text, and work that never ran
// with `unfinished`.
template <class T>
boost::asio::awaitable<Result<T>> result_on(const api::BlockingRunner& blocking,
                                            std::function<Result<T>()> work,
                                            std::string unfinished) {
  std::optional<Result<T>> given;
  try {
    co_await blocking.run([&] { given = work(); });
  } catch (const std::exception& e) {
    given = fail(e.what());
  }
  if (!given) co_return fail(std::move(unfinished));
  co_return std::move(*given);
}

// Everything is held by value, so that the coroutine never reaches back into the handler that
// started it.
template <class Handler>
boost::asio::awaitable<api::Response> guarded(Handler handler, api::Request request) {
  if (!from_this_computer(request)) co_return api::not_local();
  co_return co_await handler(std::move(request));
}
template <class Work>
boost::asio::awaitable<api::Response> guarded_work(api::BlockingRunner blocking, Work work,
                                                   api::Request request) {
  if (!from_this_computer(request)) co_return api::not_local();
  co_return co_await on_blocking(blocking, [&] { return work(request); });
}

// A page route whose handler awaits (a coroutine of its own).
template <class Handler>
api::Handler page_route(Handler handler) {
  return [handler](api::Request request) { return guarded(handler, std::move(request)); };
}
// A page route whose handler awaits and takes, before the request, what the feature's routes share
// (a pointer to their state, the data folder): the route holds it for the router's life.
template <class Shared>
api::Handler page_route(std::type_identity_t<Shared> shared,
                        boost::asio::awaitable<api::Response> (*handler)(Shared, api::Request)) {
  return page_route([shared = std::move(shared), handler](api::Request request) {
    return handler(shared, std::move(request));
  });
}
// A page route whose work is plain blocking code, run on `blocking`.
template <class Work>
api::Handler page_route(const api::BlockingRunner& blocking, Work work) {
  return [blocking, work](api::Request request) {
    return guarded_work(blocking, work, std::move(request));
  };
}

// 204: done, with nothing to say.
inline api::Response no_content() {
  api::Response r;
  r.status = 204;
  return r;
}

// A path parameter of the request's route; empty when it has none of that name.
inline std::string path_param(const api::Request& request, std::string_view name) {
  auto it = request.params.find(name);
  return it == request.params.end() ? std::string() : it->second;
}

}  // namespace tavrin::service::page::jobs

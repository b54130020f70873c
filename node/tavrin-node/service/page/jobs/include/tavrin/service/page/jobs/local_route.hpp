#pragma once
// A route of this computer's own page whose work is plain blocking code (files of the data folder,
// a one-shot worker): a caller elsewhere gets 403 with an empty body, anything else has the work
// run on the blocking runner, so that no server thread waits on it.
#include <functional>
#include <string>
#include <string_view>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "tavrin/api/blocking.hpp"
#include "tavrin/api/guard.hpp"
#include "tavrin/api/http.hpp"
#include "tavrin/api/json_reply.hpp"

namespace tavrin::service::page::jobs {

// Runs `work` on the blocking runner; what it throws is a 500 with its text.
boost::asio::awaitable<api::Response> on_blocking(const api::BlockingRunner& blocking,
                                                  std::function<api::Response()> work);

// Everything is held by value, so that the coroutine never reaches back into the handler that
// started it.
template <class Work>
boost::asio::awaitable<api::Response> local_work(api::BlockingRunner blocking, Work work,
                                                 api::Request request) {
  if (!api::is_local_request(request)) co_return api::not_local();
  co_return co_await on_blocking(blocking, [&] { return work(request); });
}
template <class Work>
api::Handler local_route(const api::BlockingRunner& blocking, Work work) {
  return [blocking, work](api::Request request) {
    return local_work(blocking, work, std::move(request));
  };
}

// A path parameter of the request's route; empty when it has none of that name.
inline std::string path_param(const api::Request& request, std::string_view name) {
  auto it = request.params.find(name);
  return it == request.params.end() ? std::string() : it->second;
}

}  // namespace tavrin::service::page::jobs

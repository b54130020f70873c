// The vision jobs' and streams' shared answers and route table.
#include "job_answers.hpp"

#include <memory>
#include <optional>

#include <boost/asio/awaitable.hpp>

#include "tavrin/api/guard.hpp"
#include "tavrin/api/json_reply.hpp"

namespace tavrin::service::vision {
namespace asio = boost::asio;
using api::Request;
using api::Response;

std::string param(const Request& request, std::string_view name) {
  const auto it = request.params.find(name);
  return it == request.params.end() ? std::string() : it->second;
}

Response refuse(unsigned status, std::string_view message) {
  return api::error_body(status, std::string(message));
}

Response empty(unsigned status) {
  Response r;
  r.status = status;
  return r;
}

Response bytes_reply(const Bytes& bytes, std::string_view type) {
  Response r =
      Response::text(200, std::string(type),
                     std::string(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
  r.headers.emplace_back("cache-control", "no-store");
  return r;
}

namespace {

asio::awaitable<Response> local_answer(std::shared_ptr<const JobRouteHandles> h, Request request,
                                       Answer answer) {
  if (!api::is_local_request(request)) co_return api::not_local();
  std::optional<Response> reply;
  try {
    co_await h->blocking.run([&] { reply = answer(*h, request); });
  } catch (const std::exception& e) {
    reply = api::error_body(500, e.what());
  }
  co_return reply ? std::move(*reply) : api::error_body(500, "the request was not answered");
}

}  // namespace

api::Router job_routes(JobRouteHandles handles, std::span<const JobRoute> routes) {
  auto h = std::make_shared<const JobRouteHandles>(std::move(handles));
  api::Router router;
  for (const JobRoute& route : routes)
    router.route(route.verb, std::string(route.path), [h, answer = route.answer](Request request) {
      return local_answer(h, std::move(request), answer);
    });
  return router;
}

}  // namespace tavrin::service::vision

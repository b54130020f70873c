#pragma once
// Building requests for a handler and reading its whole answer, as the server would.
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "tavrin/api/http.hpp"
#include "tavrin/test_support/run.hpp"

namespace tavrin::api::testing {

inline Request make_request(http::verb method, std::string target, std::string body = {},
                            std::optional<std::string> content_type = std::nullopt) {
  Request r;
  r.message.method(method);
  r.message.target(target);
  r.message.version(11);
  if (content_type) r.message.set(http::field::content_type, *content_type);
  r.message.body() = std::move(body);
  r.message.prepare_payload();
  return r;
}

inline Response call(const Handler& handler, Request request) {
  return test_support::run_to_value(handler(std::move(request)));
}

// An answer with its whole body: the streamed chunks one after another, or the plain body as
// one. Both are read on one loop, the one the port's stream wakes on.
struct Answered {
  Response response;
  std::vector<std::string> chunks;
  std::string body() const {
    std::string all;
    for (const auto& c : chunks) all += c;
    return all;
  }
};

inline Answered answer(const Handler& handler, Request request) {
  return test_support::run_to_value([&]() -> boost::asio::awaitable<Answered> {
    auto pending = handler(std::move(request));
    Response response = co_await std::move(pending);
    // As the server does: a stream's opening may answer in its place.
    if (response.stream && response.opening) {
      auto opening = response.opening();
      if (auto instead = co_await std::move(opening)) response = std::move(*instead);
    }
    Answered out{std::move(response), {}};
    if (!out.response.stream) {
      out.chunks.push_back(out.response.body);
      co_return out;
    }
    for (;;) {
      auto next = out.response.stream();
      auto chunk = co_await std::move(next);
      if (!chunk) co_return out;
      out.chunks.push_back(std::move(*chunk));
    }
  }());
}

inline std::string header_of(const Response& response, std::string_view name) {
  for (const auto& [n, v] : response.headers)
    if (n == name) return v;
  return {};
}
inline bool has_header(const Response& response, std::string_view name) {
  for (const auto& h : response.headers)
    if (h.first == name) return true;
  return false;
}

}  // namespace tavrin::api::testing

// Route work run on the executor that owns what it reaches.
#include "tavrin/api/on_executor.hpp"

#include <optional>
#include <string>
#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace tavrin::api {

namespace net = boost::asio;

Layer on_executor(net::any_io_executor executor) {
  return [executor](Handler next) -> Handler {
    return [executor, next = std::move(next)](Request request) -> net::awaitable<Response> {
      auto answering = [&next](Request r) -> net::awaitable<Response> {
        auto task = next(std::move(r));
        co_return co_await std::move(task);
      };
      Response response =
          co_await net::co_spawn(executor, answering(std::move(request)), net::use_awaitable);
      if (response.stream) {
        response.stream =
            [executor,
             chunks = std::move(response.stream)]() -> net::awaitable<std::optional<std::string>> {
          co_return co_await net::co_spawn(executor, chunks(), net::use_awaitable);
        };
      }
      co_return response;
    };
  };
}

}  // namespace tavrin::api

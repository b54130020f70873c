// Route work run on the executor that owns what it reaches.
#include "tavrin/api/on_executor.hpp"

#include <optional>
#include <string>
#include <utility>

#include "tavrin/common/awaited_on.hpp"

namespace tavrin::api {

namespace net = boost::asio;

Layer on_executor(net::any_io_executor executor) {
  return [executor](Handler next) -> Handler {
    return [executor, next = std::move(next)](Request request) -> net::awaitable<Response> {
      auto answering = [&next](Request r) -> net::awaitable<Response> {
        auto task = next(std::move(r));
        co_return co_await std::move(task);
      };
      // Coroutine arguments are named before they are awaited (g++ 12 destroys such temporaries
      // twice).
      auto answer = answering(std::move(request));
      auto answered = awaited_on(executor, std::move(answer));
      Response response = co_await std::move(answered);
      if (response.stream) {
        response.stream =
            [executor,
             chunks = std::move(response.stream)]() -> net::awaitable<std::optional<std::string>> {
          auto chunk = chunks();
          auto chunked = awaited_on(executor, std::move(chunk));
          co_return co_await std::move(chunked);
        };
      }
      co_return response;
    };
  };
}

}  // namespace tavrin::api

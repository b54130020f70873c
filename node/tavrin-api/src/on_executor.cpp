// Route work run on the executor that owns what it reaches.
#include "tavrin/api/on_executor.hpp"

#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace tavrin::api {

namespace net = boost::asio;

namespace {

// Runs `task` on `executor` and gives its value (or throws what it threw) to the awaiting coroutine
// on that coroutine's own executor. A cancellation of the awaiting coroutine is carried to
// `executor` and emitted there, to the task, only while the task has not ended: handed to the
// spawn as it is, a cancellation that passes the task's end on the way would reach the task's
// cancellation state after that state was freed with the awaiting side's wait (a client that went
// away just as its stream's next chunk came).
template <class T>
net::awaitable<T> awaited_on(net::any_io_executor executor, net::awaitable<T> task) {
  // What the two sides share; `ended` is touched on `executor` only.
  struct Shared {
    net::cancellation_signal signal;
    bool ended = false;
  };
  auto shared = std::make_shared<Shared>();
  auto start = [executor, shared, task = std::move(task)](auto handler) mutable {
    if (auto slot = net::get_associated_cancellation_slot(handler); slot.is_connected())
      slot.assign([executor, shared](net::cancellation_type type) {
        net::dispatch(executor, [shared, type] {
          if (!shared->ended) shared->signal.emit(type);
        });
      });
    net::co_spawn(executor, std::move(task),
                  net::bind_cancellation_slot(
                      shared->signal.slot(), [shared, handler = std::move(handler)](
                                                 std::exception_ptr e, T value) mutable {
                        shared->ended = true;
                        const auto home = net::get_associated_executor(handler);
                        net::dispatch(home, [handler = std::move(handler), e,
                                             value = std::move(value)]() mutable {
                          net::get_associated_cancellation_slot(handler).clear();
                          std::move(handler)(e, std::move(value));
                        });
                      }));
  };
  co_return co_await net::async_initiate<decltype(net::use_awaitable), void(std::exception_ptr, T)>(
      std::move(start), net::use_awaitable);
}

}  // namespace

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

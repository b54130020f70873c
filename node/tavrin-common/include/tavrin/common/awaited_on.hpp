#pragma once
// `awaited_on`: a coroutine run on another executor and awaited from here, whose cancellation
// reaches it there only while it has not ended.
#include <exception>
#include <memory>
#include <utility>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace tavrin {

// Runs `task` on `executor` and gives its value (or throws what it threw) to the awaiting coroutine
// on that coroutine's own executor. A cancellation of the awaiting coroutine is carried to
// `executor` and emitted there, to the task, only while the task has not ended: handed to a spawn
// as it is, a cancellation that passes the task's end on the way would reach the task's
// cancellation state after that state was freed with the awaiting side's wait. `executor` runs
// one thing at a time (a loop of one thread, or a strand); `T` has a default value (the one given
// beside a thrown error).
template <class T>
boost::asio::awaitable<T> awaited_on(boost::asio::any_io_executor executor,
                                     boost::asio::awaitable<T> task) {
  namespace net = boost::asio;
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

}  // namespace tavrin

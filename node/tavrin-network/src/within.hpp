#pragma once
// An operation raced against a time limit: its result, or a timed-out error with the caller's
// text once the limit passed first (the operation is then cancelled).
#include <chrono>
#include <exception>
#include <string>
#include <utility>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "tavrin/common/error.hpp"
#include "tavrin/network/endpoint.hpp"

namespace tavrin::network::detail {

template <class T>
Task<Result<T>> within(Task<Result<T>> op, std::chrono::milliseconds limit, std::string timed_out) {
  using namespace asio::experimental::awaitable_operators;
  auto timeout = [](std::chrono::milliseconds d) -> Task<void> {
    asio::steady_timer t(co_await asio::this_coro::executor, d);
    co_await t.async_wait(asio::use_awaitable);
  };
  try {
    auto r = co_await (std::move(op) || timeout(limit));
    if (r.index() == 1) co_return fail(ErrorKind::TimedOut, std::move(timed_out));
    co_return std::move(std::get<0>(r));
  } catch (const asio::multiple_exceptions& e) {
    std::rethrow_exception(e.first_exception());  // both were cancelled: their owner stopped
  }
}

}  // namespace tavrin::network::detail

#pragma once
// Work that blocks (the store, an engine's start or run) done on a pool of blocking threads while
// the calling task waits without holding its worker thread.
#include <exception>
#include <functional>
#include <string>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "tavrin/common/error.hpp"
#include "tavrin/ring/engine.hpp"

namespace tavrin::service::runs {

// Runs `work` on the pool (the ring's own when none is given) and comes back; a throw becomes the
// failure that names it.
template <class T>
boost::asio::awaitable<Result<T>> on_pool(boost::asio::any_io_executor pool,
                                          std::function<Result<T>()> work) {
  namespace asio = boost::asio;
  if (!pool) {
    auto running = ring::run_on_engine(std::move(work));
    co_return co_await std::move(running);
  }
  auto home = co_await asio::this_coro::executor;
  co_await asio::post(asio::bind_executor(pool, asio::use_awaitable));
  Result<T> out = fail("the work on the blocking pool ended abnormally");
  try {
    out = work();
  } catch (const std::exception& e) {
    out = fail(std::string("the work on the blocking pool ended abnormally (") + e.what() + ")");
  }
  co_await asio::post(asio::bind_executor(home, asio::use_awaitable));
  co_return out;
}

}  // namespace tavrin::service::runs

// Blocking work off the HTTP servers' threads.
#include "tavrin/api/blocking.hpp"

#include <exception>

#include <boost/asio/bind_executor.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace tavrin::api {

// The coroutine itself moves to the pool and back, so that the work and what it refers to in the
// caller's frame end together, whatever becomes of the caller meanwhile.
boost::asio::awaitable<void> BlockingRunner::run(std::function<void()> work) const {
  namespace asio = boost::asio;
  if (!pool_) {
    work();
    co_return;
  }
  const auto pool = pool_;  // the runner may be a temporary of the caller's
  auto home = co_await asio::this_coro::executor;
  co_await asio::post(asio::bind_executor(pool, asio::use_awaitable));
  std::exception_ptr thrown;
  try {
    work();
  } catch (...) {
    thrown = std::current_exception();
  }
  co_await asio::post(asio::bind_executor(home, asio::use_awaitable));
  if (thrown) std::rethrow_exception(thrown);
}

}  // namespace tavrin::api

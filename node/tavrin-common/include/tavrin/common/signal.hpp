#pragma once
// A wake-up for tasks that wait on one another: the primitive the queues, cells and the lock of
// this folder are built on.
//
// It belongs to one executor run by a single thread: every operation, the destruction of a handle
// included, happens on that executor.
#include <chrono>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/error_code.hpp>

namespace tavrin {

// A timer that never fires by itself: waiters sleep on it, notify() wakes them all.
class Signal {
 public:
  explicit Signal(boost::asio::any_io_executor ex)
      : timer_(ex, std::chrono::steady_clock::time_point::max()) {}
  void notify() { timer_.cancel(); }
  // Returns when notified (or cancelled).
  boost::asio::awaitable<void> wait() {
    boost::system::error_code ec;
    co_await timer_.async_wait(boost::asio::redirect_error(boost::asio::use_awaitable, ec));
  }
  // Returns true when notified, false when the deadline passed first.
  boost::asio::awaitable<bool> wait_until(std::chrono::steady_clock::time_point deadline) {
    using namespace boost::asio::experimental::awaitable_operators;
    if (deadline == std::chrono::steady_clock::time_point::max()) {
      co_await wait();
      co_return true;
    }
    boost::asio::steady_timer limit(timer_.get_executor(), deadline);
    boost::system::error_code ec1, ec2;
    auto r =
        co_await (timer_.async_wait(boost::asio::redirect_error(boost::asio::use_awaitable, ec1)) ||
                  limit.async_wait(boost::asio::redirect_error(boost::asio::use_awaitable, ec2)));
    co_return r.index() == 0;
  }

 private:
  boost::asio::steady_timer timer_;
};

}  // namespace tavrin

#pragma once
// `BlockingRunner`: where a route runs work that does not wait in a coroutine but may block (a
// file of the data folder, a piece of an installer, a report to build), so that it holds none of
// the HTTP servers' threads.
#include <functional>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

namespace tavrin::api {

class BlockingRunner {
 public:
  // `pool`: where the work runs; none runs it in place, for ports whose calls never block.
  BlockingRunner() = default;
  explicit BlockingRunner(boost::asio::any_io_executor pool) : pool_(std::move(pool)) {}

  // Runs `work` on the pool and resumes the caller on its own executor: two slow calls then leave
  // the servers free for every other caller. What `work` throws is thrown here.
  boost::asio::awaitable<void> run(std::function<void()> work) const;

 private:
  boost::asio::any_io_executor pool_;
};

}  // namespace tavrin::api

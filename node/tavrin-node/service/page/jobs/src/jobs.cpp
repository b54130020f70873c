// The page's jobs: its pool, its lanes and its stop.
#include "tavrin/service/page/jobs/jobs.hpp"

#include <deque>
#include <exception>
#include <stdexcept>
#include <string>
#include <utility>

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace tavrin::service::page::jobs {
namespace asio = boost::asio;

struct Lane::State {
  asio::any_io_executor pool;
  std::size_t most;
  std::mutex mutex;
  std::size_t running = 0;
  bool closed = false;
  // The calls waiting for a place, each resumed on its own executor once it has one.
  struct Waiting {
    asio::any_io_executor home;
    asio::any_completion_handler<void()> resume;
  };
  std::deque<Waiting> waiting;

  static void resume(Waiting w) {
    asio::post(w.home, [resume = std::move(w.resume)]() mutable { std::move(resume)(); });
  }

  // The place of a call that ended goes to the first that waits, else it is free again.
  void release() {
    std::unique_lock lock(mutex);
    if (waiting.empty()) {
      --running;
      return;
    }
    Waiting next = std::move(waiting.front());
    waiting.pop_front();
    lock.unlock();
    resume(std::move(next));
  }
};

Lane::Lane(asio::any_io_executor pool, std::size_t most) : state_(std::make_shared<State>()) {
  state_->pool = std::move(pool);
  state_->most = most == 0 ? 1 : most;
}

void Lane::close() {
  std::lock_guard lock(state_->mutex);
  state_->closed = true;
}

// The coroutine itself moves to the pool and back, as the blocking runner's does, so that the work
// and what it refers to in the caller's frame end together.
asio::awaitable<void> Lane::run(std::function<void()> work) {
  const auto state = state_;  // the lane may go while the call runs
  {
    std::unique_lock lock(state->mutex);
    if (state->closed) throw std::runtime_error(std::string(kStopping));
  }
  co_await asio::async_initiate<decltype(asio::use_awaitable), void()>(
      [state](auto handler) {
        State::Waiting w{asio::get_associated_executor(handler, state->pool), std::move(handler)};
        std::unique_lock lock(state->mutex);
        if (state->running < state->most) {
          ++state->running;
          lock.unlock();
          State::resume(std::move(w));
          return;
        }
        state->waiting.push_back(std::move(w));
      },
      asio::use_awaitable);
  auto home = co_await asio::this_coro::executor;
  co_await asio::post(asio::bind_executor(state->pool, asio::use_awaitable));
  std::exception_ptr thrown;
  try {
    work();
  } catch (...) {
    thrown = std::current_exception();
  }
  state->release();
  co_await asio::post(asio::bind_executor(home, asio::use_awaitable));
  if (thrown) std::rethrow_exception(thrown);
}

Jobs::Jobs(asio::any_io_executor pool) : pool_(std::move(pool)) {}

std::shared_ptr<Lane> Jobs::lane(std::size_t most) {
  auto made = std::make_shared<Lane>(pool_, most);
  std::lock_guard lock(mutex_);
  if (stopped_) made->close();
  std::erase_if(lanes_, [](const std::weak_ptr<Lane>& l) { return l.expired(); });
  lanes_.push_back(made);
  return made;
}

void Jobs::stop() {
  std::vector<std::weak_ptr<Lane>> lanes;
  {
    std::lock_guard lock(mutex_);
    if (stopped_) return;
    stopped_ = true;
    lanes.swap(lanes_);
  }
  for (auto& weak : lanes)
    if (auto lane = weak.lock()) lane->close();
}

bool Jobs::stopped() const {
  std::lock_guard lock(mutex_);
  return stopped_;
}

}  // namespace tavrin::service::page::jobs

// The announce wake-up signal.
#include <mutex>

#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "tavrin/service/status/views.hpp"

namespace tavrin::service::status {

// Pairs a flag with a timer to make a wake-up that is not lost. A raise sets the flag under the
// mutex and then cancels the timer; a wait takes the flag if it is set and otherwise sleeps on the
// timer. Only the flag tells that a raise happened.
struct Announce::State {
  explicit State(boost::asio::any_io_executor executor) : timer(std::move(executor)) {}
  std::mutex mutex;
  bool pending = false;
  boost::asio::steady_timer timer;
};

Announce::Announce(boost::asio::any_io_executor executor)
    : state_(std::make_shared<State>(std::move(executor))) {}

void Announce::raise() {
  {
    std::lock_guard guard(state_->mutex);
    state_->pending = true;
  }
  // The timer is not thread-safe, so the cancel is posted to its executor.
  boost::asio::post(state_->timer.get_executor(), [weak = std::weak_ptr<State>(state_)] {
    if (auto s = weak.lock()) s->timer.cancel();
  });
}

boost::asio::awaitable<void> Announce::wait() {
  auto state = state_;
  for (;;) {
    {
      std::lock_guard guard(state->mutex);
      if (state->pending) {
        state->pending = false;
        co_return;
      }
      state->timer.expires_after(std::chrono::hours(1));
    }
    boost::system::error_code ec;
    // A cancelled timer is the normal wake-up, so the error is ignored and the loop reads the flag
    // again.
    co_await state->timer.async_wait(boost::asio::redirect_error(boost::asio::use_awaitable, ec));
    auto cancel = co_await boost::asio::this_coro::cancellation_state;
    if (cancel.cancelled() != boost::asio::cancellation_type::none) co_return;
  }
}

}  // namespace tavrin::service::status

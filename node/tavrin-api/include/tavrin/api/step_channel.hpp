#pragma once
// An unbounded first-in first-out channel of a streamed answer's steps: any number of senders,
// one receiving stream. A send never waits. The stream ends when every sender is gone, or with
// the first error item. A stream that was dropped makes later sends drop their steps, so that the
// work behind them goes on undisturbed.
#include <chrono>
#include <cstddef>
#include <deque>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "tavrin/api/error.hpp"

namespace tavrin::api {

template <class T>
class StepChannel {
  using Refusal = ApiError;

  struct State {
    explicit State(boost::asio::any_io_executor executor) : wake(std::move(executor)) {}
    std::mutex mutex;
    std::deque<Answer<T>> items;
    bool senders_gone = false;
    bool stream_gone = false;
    boost::asio::steady_timer wake;  // the stream's executor
    void wake_stream(const std::shared_ptr<State>& self) {
      boost::asio::post(wake.get_executor(), [weak = std::weak_ptr<State>(self)] {
        if (auto s = weak.lock()) s->wake.cancel();
      });
    }
    // Kept; false when the stream is gone and the item was dropped.
    bool push(const std::shared_ptr<State>& self, Answer<T> item) {
      {
        std::lock_guard guard(mutex);
        if (stream_gone) return false;
        items.push_back(std::move(item));
      }
      wake_stream(self);
      return true;
    }
  };
  // Shared by every copy of the sender: the last copy to go ends the stream.
  struct SendingEnd {
    std::shared_ptr<State> state;
    ~SendingEnd() {
      if (!state) return;
      {
        std::lock_guard guard(state->mutex);
        state->senders_gone = true;
      }
      state->wake_stream(state);
    }
  };

 public:
  class Sender {
   public:
    // Sends one step; false when the stream was dropped (the step is then dropped too).
    bool send(T step) const { return end_->state->push(end_->state, Answer<T>(std::move(step))); }
    // Sends the error item that ends the stream.
    bool fail(Refusal refusal) const {
      return end_->state->push(end_->state, std::unexpected(std::move(refusal)));
    }

   private:
    friend class StepChannel;
    explicit Sender(std::shared_ptr<SendingEnd> end) : end_(std::move(end)) {}
    std::shared_ptr<SendingEnd> end_;
  };

  class Stream {
   public:
    Stream(Stream&&) noexcept = default;
    Stream& operator=(Stream&&) = delete;
    ~Stream() {
      if (!state_) return;
      std::lock_guard guard(state_->mutex);
      state_->stream_gone = true;
      state_->items.clear();
    }
    // The next item in order; an error item is the last one. None once the stream has ended.
    boost::asio::awaitable<std::optional<Answer<T>>> next() {
      auto state = state_;
      for (;;) {
        {
          std::lock_guard guard(state->mutex);
          if (ended_) co_return std::nullopt;
          if (!state->items.empty()) {
            Answer<T> item = std::move(state->items.front());
            state->items.pop_front();
            if (!item) ended_ = true;
            co_return item;
          }
          if (state->senders_gone) co_return std::nullopt;
          state->wake.expires_after(std::chrono::hours(1));
        }
        boost::system::error_code ec;
        co_await state->wake.async_wait(
            boost::asio::redirect_error(boost::asio::use_awaitable, ec));
        auto cancel = co_await boost::asio::this_coro::cancellation_state;
        if (cancel.cancelled() != boost::asio::cancellation_type::none) co_return std::nullopt;
      }
    }

   private:
    friend class StepChannel;
    explicit Stream(std::shared_ptr<State> state) : state_(std::move(state)) {}
    std::shared_ptr<State> state_;
    bool ended_ = false;
  };

  // A new channel whose stream wakes on `executor` (the executor of the one who reads it).
  static std::pair<Sender, Stream> make(boost::asio::any_io_executor executor) {
    auto state = std::make_shared<State>(std::move(executor));
    auto end = std::make_shared<SendingEnd>();
    end->state = state;
    return {Sender(std::move(end)), Stream(std::move(state))};
  }
};

}  // namespace tavrin::api

// The service's event broadcast.
#include "tavrin/service/status/events.hpp"

#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace tavrin::service::status {

// Copies each event into the queues of the live receivers and wakes those that wait. The channel
// holds receivers weakly, so dropping the last shared pointer ends a subscription. Sending and
// closing gather strong pointers under the channel's lock and call the receivers after releasing
// it. Each receiver then changes under its own lock and posts a timer cancel, which makes a
// waiting next() look at its queue again.
std::shared_ptr<EventReceiver> EventChannel::subscribe(boost::asio::any_io_executor executor) {
  auto r = std::make_shared<EventReceiver>(std::move(executor));
  std::lock_guard guard(mutex_);
  if (closed_)
    r->closed_ = true;
  else
    receivers_.push_back(r);
  return r;
}

void EventChannel::send(const ServiceEvent& e) {
  std::vector<std::shared_ptr<EventReceiver>> live;
  {
    std::lock_guard guard(mutex_);
    std::erase_if(receivers_, [](const auto& w) { return w.expired(); });
    for (auto& w : receivers_)
      if (auto r = w.lock()) live.push_back(std::move(r));
  }
  for (auto& r : live) r->push(e);
}

void EventChannel::close() {
  std::vector<std::shared_ptr<EventReceiver>> live;
  {
    std::lock_guard guard(mutex_);
    closed_ = true;
    for (auto& w : receivers_)
      if (auto r = w.lock()) live.push_back(std::move(r));
    receivers_.clear();
  }
  for (auto& r : live) r->close();
}

std::size_t EventChannel::receiver_count() const {
  std::lock_guard guard(mutex_);
  std::size_t n = 0;
  for (const auto& w : receivers_) n += w.expired() ? 0 : 1;
  return n;
}

void EventReceiver::push(const ServiceEvent& e) {
  {
    std::lock_guard guard(mutex_);
    if (closed_) return;
    // With 1,024 events held, the next one pushes out the first and lost_ goes up by one.
    if (queue_.size() >= kEventRoom) {
      queue_.pop_front();
      ++lost_;
    }
    queue_.push_back(e);
  }
  wake_later();
}

void EventReceiver::close() {
  {
    std::lock_guard guard(mutex_);
    closed_ = true;
  }
  wake_later();
}

void EventReceiver::wake_later() {
  // The cancel runs on the timer's executor because push and close may come from other threads;
  // the weak pointer lets the receiver die before it runs.
  boost::asio::post(wake_.get_executor(), [weak = weak_from_this()] {
    if (auto self = weak.lock()) self->wake_.cancel();
  });
}

std::size_t EventReceiver::take_lost() {
  std::lock_guard guard(mutex_);
  return std::exchange(lost_, 0);
}

boost::asio::awaitable<std::optional<ServiceEvent>> EventReceiver::next() {
  for (;;) {
    {
      std::lock_guard guard(mutex_);
      if (!queue_.empty()) {
        ServiceEvent e = std::move(queue_.front());
        queue_.pop_front();
        co_return e;
      }
      if (closed_) co_return std::nullopt;
      wake_.expires_after(std::chrono::hours(1));
    }
    boost::system::error_code ec;
    // The error is dropped because a cancel is the normal wake-up; after it, or after the hour,
    // the loop checks the queue and closed_ again.
    co_await wake_.async_wait(boost::asio::redirect_error(boost::asio::use_awaitable, ec));
    auto state = co_await boost::asio::this_coro::cancellation_state;
    if (state.cancelled() != boost::asio::cancellation_type::none) co_return std::nullopt;
  }
}

}  // namespace tavrin::service::status

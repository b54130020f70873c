#pragma once
// Small waiting primitives of the ring's tasks: a bounded queue with many senders (and handles of
// its sending side that do not hold it open) and one receiver (bounded by count, and optionally by
// the summed weight of its items), a single-value cell that wakes its readers, an asynchronous
// lock, and what the ring's task groups do with a task that failed.
//
// Like the peer endpoint, they belong to one executor run by a single thread: every operation,
// the destruction of a handle included, happens on that executor.
#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <exception>
#include <functional>
#include <limits>
#include <memory>
#include <optional>
#include <utility>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>
#include <spdlog/spdlog.h>

#include "tavrin/common/task_group.hpp"
#include "tavrin/network/run.hpp"

namespace tavrin::ring {

namespace asio = boost::asio;
template <class T>
using Task = asio::awaitable<T>;
using Clock = std::chrono::steady_clock;

namespace detail {

// A timer that never fires by itself: waiters sleep on it, notify() wakes them all.
class Signal {
 public:
  explicit Signal(asio::any_io_executor ex) : timer_(ex, Clock::time_point::max()) {}
  void notify() { timer_.cancel(); }
  // Returns when notified (or cancelled).
  Task<void> wait() {
    boost::system::error_code ec;
    co_await timer_.async_wait(asio::redirect_error(asio::use_awaitable, ec));
  }
  // Returns true when notified, false when the deadline passed first.
  Task<bool> wait_until(Clock::time_point deadline) {
    using namespace asio::experimental::awaitable_operators;
    if (deadline == Clock::time_point::max()) {
      co_await wait();
      co_return true;
    }
    asio::steady_timer limit(timer_.get_executor(), deadline);
    boost::system::error_code ec1, ec2;
    auto r = co_await (timer_.async_wait(asio::redirect_error(asio::use_awaitable, ec1)) ||
                       limit.async_wait(asio::redirect_error(asio::use_awaitable, ec2)));
    co_return r.index() == 0;
  }

 private:
  asio::steady_timer timer_;
};

template <class T>
struct ChannelState {
  ChannelState(asio::any_io_executor ex, std::size_t cap)
      : capacity(cap == 0 ? 1 : cap), readable(ex), writable(ex) {}
  std::deque<T> items;
  std::size_t capacity;
  // With a weigher: the items' summed weight stays within max_weight, except that an empty queue
  // takes one item of any weight (so that nothing waits for ever).
  std::function<std::size_t(const T&)> weigh;
  std::size_t max_weight = std::numeric_limits<std::size_t>::max();
  std::size_t weight = 0;
  std::size_t senders = 0;
  bool receiver = true;
  Signal readable, writable;

  std::size_t weight_of(const T& v) const { return weigh ? weigh(v) : 0; }
  bool has_room(std::size_t w) const {
    if (items.size() >= capacity) return false;
    return items.empty() || (weight <= max_weight && w <= max_weight - weight);
  }
  void push(T value, std::size_t w) {
    weight += w;
    items.push_back(std::move(value));
    readable.notify();
  }
};

}  // namespace detail

template <class T>
class Receiver;
template <class T>
class WeakSender;

// The sending end of a bounded queue. Copies count as senders; the queue closes for the receiver
// (after what is queued) when the last sender goes.
template <class T>
class Sender {
 public:
  Sender() = default;
  explicit Sender(std::shared_ptr<detail::ChannelState<T>> s) : s_(std::move(s)) {
    if (s_) ++s_->senders;
  }
  Sender(const Sender& o) : Sender(o.s_) {}
  Sender(Sender&& o) noexcept : s_(std::move(o.s_)) {}
  Sender& operator=(Sender o) {
    std::swap(s_, o.s_);
    return *this;
  }
  ~Sender() { reset(); }

  void reset() {
    if (s_ && --s_->senders == 0) s_->readable.notify();
    s_.reset();
  }
  bool valid() const { return s_ != nullptr; }
  // Whether the receiver has gone.
  bool closed() const { return !s_ || !s_->receiver; }
  // A handle that does not hold the queue open.
  WeakSender<T> weak() const { return WeakSender<T>(s_); }

  // Queues the value, waiting while the queue is full; false when the receiver has gone.
  Task<bool> send(T value) {
    auto s = s_;
    if (!s) co_return false;
    const std::size_t w = s->weight_of(value);
    while (s->receiver && !s->has_room(w)) co_await s->writable.wait();
    if (!s->receiver) co_return false;
    s->push(std::move(value), w);
    co_return true;
  }
  // Queues the value when there is room at once.
  bool try_send(T value) {
    if (!s_ || !s_->receiver) return false;
    const std::size_t w = s_->weight_of(value);
    if (!s_->has_room(w)) return false;
    s_->push(std::move(value), w);
    return true;
  }

 private:
  std::shared_ptr<detail::ChannelState<T>> s_;
};

// A handle of a queue's sending side that does not count as a sender: lock() gives a sender while
// the queue is open (its receiver there and a sender left), an invalid one once it is closing.
template <class T>
class WeakSender {
 public:
  WeakSender() = default;
  explicit WeakSender(const std::shared_ptr<detail::ChannelState<T>>& s) : s_(s) {}
  Sender<T> lock() const {
    auto s = s_.lock();
    if (!s || !s->receiver || s->senders == 0) return Sender<T>();
    return Sender<T>(std::move(s));
  }

 private:
  std::weak_ptr<detail::ChannelState<T>> s_;
};

// The receiving end of a bounded queue. Dropping it (or close()) makes every send fail.
template <class T>
class Receiver {
 public:
  Receiver() = default;
  explicit Receiver(std::shared_ptr<detail::ChannelState<T>> s) : s_(std::move(s)) {}
  Receiver(Receiver&&) noexcept = default;
  Receiver& operator=(Receiver&& o) noexcept {
    close();
    s_ = std::move(o.s_);
    return *this;
  }
  ~Receiver() { close(); }

  void close() {
    if (s_ && s_->receiver) {
      s_->receiver = false;
      s_->writable.notify();
    }
  }
  bool valid() const { return s_ != nullptr; }
  // True once every sender has gone and nothing is queued.
  bool closed() const { return !s_ || (s_->senders == 0 && s_->items.empty()); }
  std::size_t size() const { return s_ ? s_->items.size() : 0; }
  // The summed weight of the queued items (0 without a weigher).
  std::size_t weight() const { return s_ ? s_->weight : 0; }

  // The next value; nothing once the queue is closed and empty.
  Task<std::optional<T>> receive() {
    auto s = s_;
    if (!s) co_return std::nullopt;
    while (s->items.empty() && s->senders > 0) co_await s->readable.wait();
    co_return take(*s);
  }
  // As receive(), but nothing after the time limit too (closed() tells the two apart).
  Task<std::optional<T>> receive_for(std::chrono::nanoseconds limit) {
    auto s = s_;
    if (!s) co_return std::nullopt;
    auto deadline = Clock::now() + limit;
    while (s->items.empty() && s->senders > 0) {
      if (!co_await s->readable.wait_until(deadline) && s->items.empty()) co_return std::nullopt;
    }
    co_return take(*s);
  }
  // A value that is already queued, without waiting.
  std::optional<T> try_receive() {
    if (!s_) return std::nullopt;
    return take(*s_);
  }

 private:
  static std::optional<T> take(detail::ChannelState<T>& s) {
    if (s.items.empty()) return std::nullopt;
    s.weight -= std::min(s.weight, s.weight_of(s.items.front()));
    std::optional<T> v(std::move(s.items.front()));
    s.items.pop_front();
    s.writable.notify();
    return v;
  }
  std::shared_ptr<detail::ChannelState<T>> s_;
};

template <class T>
struct Channel {
  Sender<T> sender;
  Receiver<T> receiver;
};

template <class T>
Channel<T> make_channel(asio::any_io_executor ex, std::size_t capacity) {
  auto s = std::make_shared<detail::ChannelState<T>>(ex, capacity);
  return Channel<T>{Sender<T>(s), Receiver<T>(s)};
}
// A queue bounded by count and by the summed weight of its items, each weighed once as it goes in
// and once as it comes out (`weigh` must give both times the same).
template <class T>
Channel<T> make_channel(asio::any_io_executor ex, std::size_t capacity, std::size_t max_weight,
                        std::function<std::size_t(const T&)> weigh) {
  auto s = std::make_shared<detail::ChannelState<T>>(ex, capacity);
  s->max_weight = max_weight;
  s->weigh = std::move(weigh);
  return Channel<T>{Sender<T>(s), Receiver<T>(s)};
}

namespace detail {
template <class T>
struct WatchState {
  WatchState(asio::any_io_executor ex, T v) : value(std::move(v)), changed(ex) {}
  T value;
  std::uint64_t version = 0;
  bool writer = true;
  std::size_t readers = 0;
  Signal changed;
};
}  // namespace detail

// The reading end of a single-value cell: always the newest value.
template <class T>
class WatchReceiver {
 public:
  WatchReceiver() = default;
  explicit WatchReceiver(std::shared_ptr<detail::WatchState<T>> s) : s_(std::move(s)) {
    if (s_) ++s_->readers;
  }
  WatchReceiver(const WatchReceiver& o) : WatchReceiver(o.s_) {}
  WatchReceiver& operator=(WatchReceiver o) {
    std::swap(s_, o.s_);
    return *this;
  }
  ~WatchReceiver() {
    if (s_) --s_->readers;
  }

  const T& value() const { return s_->value; }
  std::uint64_t version() const { return s_->version; }
  // Whether the writing end is gone.
  bool closed() const { return !s_->writer; }

  // Waits until pred(value) holds (the current value is tested first); false when the writer
  // went away or the deadline passed before it did.
  template <class Pred>
  Task<bool> wait_for(Pred pred, Clock::time_point deadline = Clock::time_point::max()) {
    auto s = s_;
    for (;;) {
      if (pred(s->value)) co_return true;
      if (!s->writer) co_return false;
      if (Clock::now() >= deadline) co_return false;
      co_await s->changed.wait_until(deadline);
    }
  }
  // Waits until the value was replaced after `seen` (a version()); false when the writer went.
  Task<bool> changed_since(std::uint64_t seen) {
    auto s = s_;
    while (s->version == seen) {
      if (!s->writer) co_return false;
      co_await s->changed.wait();
    }
    co_return true;
  }

 private:
  std::shared_ptr<detail::WatchState<T>> s_;
};

// The writing end of a single-value cell (one writer).
template <class T>
class WatchSender {
 public:
  WatchSender() = default;
  explicit WatchSender(std::shared_ptr<detail::WatchState<T>> s) : s_(std::move(s)) {}
  WatchSender(WatchSender&&) noexcept = default;
  WatchSender& operator=(WatchSender&& o) noexcept {
    reset();
    s_ = std::move(o.s_);
    return *this;
  }
  ~WatchSender() { reset(); }
  void reset() {
    if (s_) {
      s_->writer = false;
      s_->changed.notify();
    }
    s_.reset();
  }
  // Replaces the value and wakes the readers; false (nothing changed) when no reader is left.
  bool send(T value) {
    if (!s_ || s_->readers == 0) return false;
    s_->value = std::move(value);
    ++s_->version;
    s_->changed.notify();
    return true;
  }
  WatchReceiver<T> subscribe() const { return WatchReceiver<T>(s_); }

 private:
  std::shared_ptr<detail::WatchState<T>> s_;
};

template <class T>
std::pair<WatchSender<T>, WatchReceiver<T>> make_watch(asio::any_io_executor ex, T initial) {
  auto s = std::make_shared<detail::WatchState<T>>(ex, std::move(initial));
  WatchReceiver<T> r(s);
  return {WatchSender<T>(std::move(s)), std::move(r)};
}

// A lock for tasks: lock() waits without blocking the thread.
class AsyncMutex {
 public:
  explicit AsyncMutex(asio::any_io_executor ex) : released_(ex) {}
  class Guard {
   public:
    explicit Guard(AsyncMutex* m) : m_(m) {}
    Guard(Guard&& o) noexcept : m_(std::exchange(o.m_, nullptr)) {}
    Guard& operator=(Guard&&) = delete;
    ~Guard() {
      if (m_) m_->unlock();
    }

   private:
    AsyncMutex* m_;
  };
  Task<Guard> lock() {
    while (held_) co_await released_.wait();
    held_ = true;
    co_return Guard(this);
  }
  // The lock, or nothing when it was still held at the deadline.
  Task<std::optional<Guard>> lock_until(Clock::time_point deadline) {
    while (held_) {
      if (Clock::now() >= deadline) co_return std::nullopt;
      co_await released_.wait_until(deadline);
    }
    held_ = true;
    co_return std::optional<Guard>(Guard(this));
  }
  bool held() const { return held_; }

 private:
  void unlock() {
    held_ = false;
    released_.notify();
  }
  bool held_ = false;
  detail::Signal released_;
};

using network::sleep_for;

// What the ring's task groups do with a task that ended by an exception. Their owners cancel them
// when they close, and a task stopped that way ends quietly; anything else is logged.
inline void on_ring_task_failure(std::exception_ptr e) { log_unless_cancelled(e); }

}  // namespace tavrin::ring

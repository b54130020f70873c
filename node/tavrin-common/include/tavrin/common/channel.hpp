#pragma once
// A bounded queue for tasks with many senders (and handles of its sending side that do not hold
// it open) and one receiver, bounded by count and optionally by the summed weight of its items.
//
// It belongs to one executor run by a single thread: every operation, the destruction of a handle
// included, happens on that executor.
#include <algorithm>
#include <chrono>
#include <cstddef>
#include <deque>
#include <functional>
#include <limits>
#include <memory>
#include <optional>
#include <utility>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "tavrin/common/signal.hpp"

namespace tavrin {

namespace detail {

template <class T>
struct ChannelState {
  ChannelState(boost::asio::any_io_executor ex, std::size_t cap)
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
  boost::asio::awaitable<bool> send(T value) {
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
  boost::asio::awaitable<std::optional<T>> receive() {
    auto s = s_;
    if (!s) co_return std::nullopt;
    while (s->items.empty() && s->senders > 0) co_await s->readable.wait();
    co_return take(*s);
  }
  // As receive(), but nothing after the time limit too (closed() tells the two apart).
  boost::asio::awaitable<std::optional<T>> receive_for(std::chrono::nanoseconds limit) {
    auto s = s_;
    if (!s) co_return std::nullopt;
    auto deadline = std::chrono::steady_clock::now() + limit;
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
Channel<T> make_channel(boost::asio::any_io_executor ex, std::size_t capacity) {
  auto s = std::make_shared<detail::ChannelState<T>>(ex, capacity);
  return Channel<T>{Sender<T>(s), Receiver<T>(s)};
}
// A queue bounded by count and by the summed weight of its items, each weighed once as it goes in
// and once as it comes out (`weigh` must give both times the same).
template <class T>
Channel<T> make_channel(boost::asio::any_io_executor ex, std::size_t capacity,
                        std::size_t max_weight, std::function<std::size_t(const T&)> weigh) {
  auto s = std::make_shared<detail::ChannelState<T>>(ex, capacity);
  s->max_weight = max_weight;
  s->weigh = std::move(weigh);
  return Channel<T>{Sender<T>(s), Receiver<T>(s)};
}

}  // namespace tavrin

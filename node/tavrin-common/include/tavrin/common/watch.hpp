#pragma once
// A single-value cell for tasks: one writer replaces the value, its readers see the newest one and
// can wait for a change or for a value that satisfies them.
//
// It belongs to one executor run by a single thread: every operation, the destruction of a handle
// included, happens on that executor.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <utility>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "tavrin/common/signal.hpp"

namespace tavrin {

namespace detail {
template <class T>
struct WatchState {
  WatchState(boost::asio::any_io_executor ex, T v) : value(std::move(v)), changed(ex) {}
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
  boost::asio::awaitable<bool> wait_for(Pred pred,
                                        std::chrono::steady_clock::time_point deadline =
                                            std::chrono::steady_clock::time_point::max()) {
    auto s = s_;
    for (;;) {
      if (pred(s->value)) co_return true;
      if (!s->writer) co_return false;
      if (std::chrono::steady_clock::now() >= deadline) co_return false;
      co_await s->changed.wait_until(deadline);
    }
  }
  // Waits until the value was replaced after `seen` (a version()); false when the writer went.
  boost::asio::awaitable<bool> changed_since(std::uint64_t seen) {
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
std::pair<WatchSender<T>, WatchReceiver<T>> make_watch(boost::asio::any_io_executor ex, T initial) {
  auto s = std::make_shared<detail::WatchState<T>>(ex, std::move(initial));
  WatchReceiver<T> r(s);
  return {WatchSender<T>(std::move(s)), std::move(r)};
}

}  // namespace tavrin

#pragma once
// A lock for tasks that waits without blocking the thread, optionally until a deadline.
//
// It belongs to one executor run by a single thread: every operation, the destruction of a handle
// included, happens on that executor.
#include <chrono>
#include <optional>
#include <utility>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "tavrin/common/signal.hpp"

namespace tavrin {

// A lock for tasks: lock() waits without blocking the thread.
class AsyncMutex {
 public:
  explicit AsyncMutex(boost::asio::any_io_executor ex) : released_(ex) {}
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
  boost::asio::awaitable<Guard> lock() {
    while (held_) co_await released_.wait();
    held_ = true;
    co_return Guard(this);
  }
  // The lock, or nothing when it was still held at the deadline.
  boost::asio::awaitable<std::optional<Guard>> lock_until(
      std::chrono::steady_clock::time_point deadline) {
    while (held_) {
      if (std::chrono::steady_clock::now() >= deadline) co_return std::nullopt;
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
  Signal released_;
};

}  // namespace tavrin

#pragma once
// A small shared value behind a short lock that carries a name ("devices", "telemetry", ...), and
// a cell that is filled once.
#include <cstdlib>
#include <functional>
#include <mutex>
#include <string_view>
#include <utility>

#include <spdlog/spdlog.h>

#include "tavrin/common/fatal.hpp"

namespace tavrin::service::status {

template <class T>
class Named {
 public:
  explicit Named(std::string_view name, T value = T{}) : name_(name), value_(std::move(value)) {}
  Named(const Named&) = delete;
  Named& operator=(const Named&) = delete;

  // Runs `f` on the value under the lock; the lock is never held across a wait.
  template <class F>
  decltype(auto) with(F&& f) {
    std::lock_guard guard(mutex_);
    return std::invoke(std::forward<F>(f), value_);
  }
  template <class F>
  decltype(auto) with(F&& f) const {
    std::lock_guard guard(mutex_);
    return std::invoke(std::forward<F>(f), value_);
  }
  T copy() const {
    std::lock_guard guard(mutex_);
    return value_;
  }
  void set(T value) {
    std::lock_guard guard(mutex_);
    value_ = std::move(value);
  }
  // Takes the value out, leaving the empty one.
  T take() {
    std::lock_guard guard(mutex_);
    return std::exchange(value_, T{});
  }
  std::string_view name() const { return name_; }

 private:
  std::string_view name_;
  mutable std::mutex mutex_;
  T value_;
};

// A cell filled exactly once (a handler's slot for the service); a second fill is a fatal
// internal error.
template <class T>
class SetOnce {
 public:
  void fill(T value) {
    std::lock_guard guard(mutex_);
    if (filled_) fatal("a cell that is set once was set again");
    value_ = std::move(value);
    filled_ = true;
  }
  // The value, or the empty one while unfilled.
  T get() const {
    std::lock_guard guard(mutex_);
    return value_;
  }
  bool filled() const {
    std::lock_guard guard(mutex_);
    return filled_;
  }

 private:
  mutable std::mutex mutex_;
  T value_{};
  bool filled_ = false;
};

}  // namespace tavrin::service::status

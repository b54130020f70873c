#pragma once
// The owner of background coroutines: each is started through the group, which can cancel all of
// them and wait until every one has ended. An endpoint, a ring session or a part of the service
// keeps one and closes it when it closes, so that no coroutine outlives what it works for.
//
// Meant for one strand: spawn, cancel and close run on the executor the group was made with.
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <boost/system/system_error.hpp>
#include <spdlog/spdlog.h>

#include <chrono>
#include <cstddef>
#include <exception>
#include <functional>
#include <list>
#include <memory>
#include <utility>

namespace tavrin {

class TaskGroup {
 public:
  // Called with the exception that ended a task, if one did; the default logs it.
  using FailureHandler = std::function<void(std::exception_ptr)>;

  explicit TaskGroup(boost::asio::any_io_executor executor, FailureHandler on_failure = {})
      : state_(std::make_shared<State>(std::move(executor), std::move(on_failure))) {}
  TaskGroup(const TaskGroup&) = delete;
  TaskGroup& operator=(const TaskGroup&) = delete;
  // Cancels what is still running; the tasks end on their own executor afterwards.
  ~TaskGroup() { cancel(); }

  // Starts `task` on the group's executor. After close() has begun, nothing new starts: false.
  bool spawn(boost::asio::awaitable<void> task) {
    auto& s = *state_;
    if (s.closing) return false;
    auto it = s.signals.emplace(s.signals.end());
    boost::asio::co_spawn(
        s.executor, std::move(task),
        boost::asio::bind_cancellation_slot(it->slot(), [state = state_, it](std::exception_ptr e) {
          state->signals.erase(it);
          if (e) state->failed(e);
          if (state->signals.empty())
            for (auto* waiter : state->waiters) waiter->cancel();
        }));
    return true;
  }

  // Asks every running task to stop (terminal cancellation at its next cancellable wait).
  //
  // The signals are emitted on the group's executor. Called anywhere else (the last owner of the
  // group let it go on another thread, or outside the loop's run), asio would queue each task's
  // cancellation with a bare pointer to that task's signal, and a task that ended before the
  // queued call ran would leave it pointing at a signal already erased from the list. Queued
  // here as one call holding the state, it emits only the signals still there when it runs.
  void cancel() {
    if (state_->signals.empty()) return;
    boost::asio::dispatch(state_->executor, [state = state_] {
      for (auto& signal : state->signals) signal.emit(boost::asio::cancellation_type::terminal);
    });
  }

  // Stops new tasks, cancels the running ones and waits until all have ended.
  boost::asio::awaitable<void> close() {
    auto state = state_;
    state->closing = true;
    cancel();
    co_await until_idle(std::move(state));
  }

  // Waits until every task has ended, without cancelling them.
  boost::asio::awaitable<void> wait() { co_await until_idle(state_); }

  std::size_t size() const { return state_->signals.size(); }
  bool closing() const { return state_->closing; }
  const boost::asio::any_io_executor& executor() const { return state_->executor; }

 private:
  struct State {
    State(boost::asio::any_io_executor ex, FailureHandler f)
        : executor(std::move(ex)), on_failure(std::move(f)) {}
    boost::asio::any_io_executor executor;
    FailureHandler on_failure;
    // The timers of those waiting in close() or wait(), each in its waiter's frame: the group
    // holds no I/O object of its own, so it may outlive its executor's context.
    std::list<boost::asio::steady_timer*> waiters;
    std::list<boost::asio::cancellation_signal> signals;
    bool closing = false;

    void failed(std::exception_ptr e) {
      if (on_failure) return on_failure(e);
      try {
        std::rethrow_exception(e);
      } catch (const std::exception& x) {
        spdlog::warn("a background task ended with an error: {}", x.what());
      } catch (...) {
        spdlog::warn("a background task ended with an error");
      }
    }
  };
  static boost::asio::awaitable<void> until_idle(std::shared_ptr<State> state) {
    boost::asio::steady_timer idle(state->executor);
    // Taken off the list however the wait ends (a waiter that is cancelled itself throws).
    struct Listed {
      std::list<boost::asio::steady_timer*>& list;
      std::list<boost::asio::steady_timer*>::iterator at;
      ~Listed() { list.erase(at); }
    } listed{state->waiters, state->waiters.insert(state->waiters.end(), &idle)};
    while (!state->signals.empty()) {
      idle.expires_after(std::chrono::hours(24));
      boost::system::error_code ec;
      co_await idle.async_wait(boost::asio::redirect_error(boost::asio::use_awaitable, ec));
    }
  }

  std::shared_ptr<State> state_;
};

// A failure handler for groups whose owner cancels them when it closes: a task ended by that
// cancellation ends quietly; any other failure is logged as the default handler does.
inline void log_unless_cancelled(std::exception_ptr e) {
  try {
    std::rethrow_exception(e);
  } catch (const boost::system::system_error& x) {
    if (x.code() == boost::asio::error::operation_aborted) return;
    spdlog::warn("a background task ended with an error: {}", x.what());
  } catch (const std::exception& x) {
    spdlog::warn("a background task ended with an error: {}", x.what());
  } catch (...) {
    spdlog::warn("a background task ended with an error");
  }
}

}  // namespace tavrin

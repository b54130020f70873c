#pragma once
// The background work of the network's long-lived objects: each keeps its coroutines in a task
// group and cancels it when it closes. A cancelled coroutine may resume after its owner is gone,
// so it looks at its own cancellation state after every wait, before it touches the owner.
#include <boost/asio/cancellation_state.hpp>
#include <boost/asio/error.hpp>
#include <boost/system/system_error.hpp>
#include <exception>

#include "tavrin/common/task_group.hpp"

namespace tavrin::network::detail {

// True when a coroutine's owner has cancelled it.
inline bool cancelled(const boost::asio::cancellation_state& state) {
  return state.cancelled() != boost::asio::cancellation_type::none;
}

// True for the error asio throws into a cancelled coroutine at its next wait.
inline bool is_cancellation(std::exception_ptr e) {
  try {
    std::rethrow_exception(e);
  } catch (const boost::system::system_error& x) {
    return x.code() == boost::asio::error::operation_aborted;
  } catch (...) {}
  return false;
}

// Starts `task` in `group`. The group's cancellation, which is how an owner that closes ends its
// tasks, ends the task quietly; any other exception reaches the group's failure handler.
inline bool spawn(TaskGroup& group, boost::asio::awaitable<void> task) {
  auto run = [](boost::asio::awaitable<void> t) -> boost::asio::awaitable<void> {
    try {
      co_await std::move(t);
    } catch (...) {
      if (!is_cancellation(std::current_exception())) throw;
    }
  };
  return group.spawn(run(std::move(task)));
}

}  // namespace tavrin::network::detail

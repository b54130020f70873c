#pragma once
// The background work of the network's long-lived objects: each keeps its coroutines in a task
// group and cancels it when it closes. A cancelled coroutine may resume after its owner is gone,
// so it looks at its own cancellation state after every wait, before it touches the owner.
#include <boost/asio/cancellation_state.hpp>
#include <boost/asio/error.hpp>
#include <boost/system/system_error.hpp>
#include <exception>

#include <spdlog/spdlog.h>

#include "tavrin/common/task_group.hpp"

namespace tavrin::net::detail {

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
  } catch (...) {
  }
  return false;
}

// The failure handler of the network's task groups: a task that ends because its owner closed
// has not failed; any other end by an exception is logged.
inline void log_task_failure(std::exception_ptr e) {
  if (is_cancellation(e)) return;
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& x) {
    spdlog::warn("a background task ended with an error: {}", x.what());
  } catch (...) {
    spdlog::warn("a background task ended with an error");
  }
}

}  // namespace tavrin::net::detail

#pragma once
// The words the ring's tasks are written in: their coroutine type, their clock, a pause, and what
// the ring's task groups do with a task that failed.
#include <chrono>
#include <exception>

#include <boost/asio/awaitable.hpp>

#include "tavrin/common/task_group.hpp"
#include "tavrin/network/run.hpp"

namespace tavrin::ring {

namespace asio = boost::asio;
template <class T>
using Task = asio::awaitable<T>;
using Clock = std::chrono::steady_clock;

using network::sleep_for;

// What the ring's task groups do with a task that ended by an exception. Their owners cancel them
// when they close, and a task stopped that way ends quietly; anything else is logged.
inline void on_ring_task_failure(std::exception_ptr e) { log_unless_cancelled(e); }

}  // namespace tavrin::ring

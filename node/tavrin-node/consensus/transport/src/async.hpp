#pragma once
// Small waiting helpers for coroutines on one executor.
#include <chrono>
#include <memory>
#include <optional>

#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "tavrin/common/task_group.hpp"
#include "tavrin/network/endpoint.hpp"
#include "tavrin/network/run.hpp"

namespace tavrin::consensus::transport::detail {

using namespace raft;  // the core's vocabulary

namespace asio = boost::asio;

// A value that one side hands over once and the other side waits for.
template <class T>
struct Handoff {
  explicit Handoff(asio::any_io_executor ex) : timer(ex, asio::steady_timer::time_point::max()) {}
  void set(T v) {
    if (value) return;
    value.emplace(std::move(v));
    timer.cancel();
  }
  // The value, or nothing when `limit` passed first.
  network::Task<std::optional<T>> wait(std::chrono::steady_clock::time_point deadline =
                                           std::chrono::steady_clock::time_point::max()) {
    while (!value && std::chrono::steady_clock::now() < deadline) {
      timer.expires_at(deadline);
      boost::system::error_code ec;
      co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    }
    co_return std::move(value);
  }
  std::optional<T> value;
  asio::steady_timer timer;
};

template <class T>
network::Task<void> run_into(network::Task<T> op, std::shared_ptr<Handoff<T>> out) {
  out->set(co_await std::move(op));
}

// Runs `op` in `group`, beside the caller, and waits for it at most `limit`; nothing when the time
// ran out (the operation then goes on alone, owned by the group, and its outcome is dropped).
template <class T>
network::Task<std::optional<T>> within(TaskGroup& group, network::Task<T> op,
                                       std::chrono::milliseconds limit) {
  auto h = std::make_shared<Handoff<T>>(co_await asio::this_coro::executor);
  if (!group.spawn(run_into<T>(std::move(op), h))) co_return std::nullopt;
  co_return co_await h->wait(std::chrono::steady_clock::now() + limit);
}

using network::sleep_for;

}  // namespace tavrin::consensus::transport::detail

#pragma once
// Running a test's coroutine to its end on an io_context of its own, bounded in time; assertions
// that end a coroutine.
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <chrono>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>

#include "tavrin/network/run.hpp"

// ASSERT_* cannot return from a coroutine: these fail the test and end the coroutine.
#define CO_ASSERT_TRUE(cond)                  \
  do {                                        \
    const bool ok_ = static_cast<bool>(cond); \
    EXPECT_TRUE(ok_) << #cond;                \
    if (!ok_) co_return;                      \
  } while (0)
#define CO_ASSERT_EQ(a, b)       \
  do {                           \
    const bool ok_ = (a) == (b); \
    EXPECT_EQ(a, b);             \
    if (!ok_) co_return;         \
  } while (0)

namespace tavrin::test_support {

// Runs `body` until it ends, then lets the loop run on for `settle` so that closing connections
// finish; a body still running after `limit` fails the test.
inline void run_async(std::function<network::Task<void>()> body,
                      std::chrono::seconds limit = std::chrono::seconds(30),
                      std::chrono::milliseconds settle = std::chrono::milliseconds(20)) {
  boost::asio::io_context io;
  const bool done = network::run_to_end(io, std::move(body), limit, settle);
  ASSERT_TRUE(done) << "the test did not finish in " << limit.count() << " s";
}

// The value of a coroutine run to its end; one that has not ended within `limit` throws, which
// fails the test.
template <class T>
T run_to_value(network::Task<T> task, std::chrono::seconds limit = std::chrono::seconds(30)) {
  std::optional<T> out;
  boost::asio::io_context io;
  network::run_to_end(
      io, [&]() -> network::Task<void> { out.emplace(co_await std::move(task)); }, limit);
  if (!out)
    throw std::runtime_error("the coroutine did not finish in " + std::to_string(limit.count()) +
                             " s");
  return std::move(*out);
}

}  // namespace tavrin::test_support

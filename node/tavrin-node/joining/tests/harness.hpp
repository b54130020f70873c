#pragma once
// Runs one test coroutine on its own io_context, bounded in time; temporary folders.
#include <gtest/gtest.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <exception>
#include <filesystem>
#include <functional>

#include "tavrin/net/run.hpp"
#include "tavrin/joining/join.hpp"

// ASSERT_* cannot return from a coroutine: these fail the test and end the coroutine.
#define CO_ASSERT_TRUE(cond)             \
  do {                                   \
    const bool ok_ = static_cast<bool>(cond); \
    EXPECT_TRUE(ok_) << #cond;           \
    if (!ok_) co_return;                 \
  } while (0)
#define CO_ASSERT_EQ(a, b)               \
  do {                                   \
    const bool ok_ = (a) == (b);         \
    EXPECT_EQ(a, b);                     \
    if (!ok_) co_return;                 \
  } while (0)

namespace tavrin::joining::testing {

namespace asio = boost::asio;

inline void run_async(std::function<Task<void>()> body, std::chrono::seconds limit = std::chrono::seconds(40)) {
  asio::io_context io;
  bool done = net::run_to_end(io, std::move(body), limit, std::chrono::milliseconds(20));
  ASSERT_TRUE(done) << "the test did not finish in " << limit.count() << " s";
}

inline net::SocketAddr loopback(unsigned short port = 0) {
  return net::SocketAddr(asio::ip::make_address("127.0.0.1"), port);
}

// A fresh folder under the system's temporary folder, removed with the object.
struct TempDir {
  std::filesystem::path path;
  TempDir() {
    char tmpl[] = "/tmp/tavrin-joining-XXXXXX";
    path = ::mkdtemp(tmpl);
  }
  ~TempDir() { std::filesystem::remove_all(path); }
};

}  // namespace tavrin::joining::testing

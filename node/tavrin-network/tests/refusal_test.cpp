// The refusal probe on loopback: a port with no process behind it refuses, a live endpoint (which
// drops the probe's byte) and a bound socket that never reads do not, and a set of addresses
// refuses only when every one does.
#include <gtest/gtest.h>

#include <boost/asio/this_coro.hpp>

#include "harness.hpp"
#include "tavrin/network/refusal.hpp"

namespace tavrin::network {
namespace {

using namespace std::chrono_literals;
using testing::run_async;

// A loopback port that was bound a moment ago and is closed now.
SocketAddr closed_port(asio::any_io_executor ex) {
  asio::ip::udp::socket s(ex, asio::ip::udp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  return s.local_endpoint();
}

TEST(Refusal, OnlyAPortWithNoProcessBehindItRefuses) {
  run_async([]() -> Task<void> {
    auto ex = co_await asio::this_coro::executor;
    const SocketAddr closed = closed_port(ex);
    EXPECT_TRUE(co_await port_refuses(ex, closed));

    // Bound but never read, as a paused process keeps its port.
    asio::ip::udp::socket paused(ex,
                                 asio::ip::udp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    EXPECT_FALSE(co_await port_refuses(ex, paused.local_endpoint(), 100ms));

    // A live endpoint drops the byte and still takes connections afterwards.
    auto server = testing::must_bind(ex, {"test/1"});
    auto client = testing::must_bind(ex, {});
    EXPECT_FALSE(co_await port_refuses(ex, server->local_addr(), 100ms));
    auto conn = co_await client->connect(testing::direct(*server), "test/1");
    EXPECT_TRUE(conn) << (conn ? "" : conn.error().message);

    EXPECT_FALSE(co_await all_ports_refuse(ex, {}));
    EXPECT_FALSE(co_await all_ports_refuse(ex, {closed, paused.local_endpoint()}, 100ms));
    EXPECT_TRUE(co_await all_ports_refuse(ex, {closed, closed_port(ex)}));
    if (conn) conn->close(0, "done");
    client->close();
    server->close();
  });
}

}  // namespace
}  // namespace tavrin::network

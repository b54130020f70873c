#include <boost/asio/this_coro.hpp>

#include "harness.hpp"

namespace tavrin::net {
namespace {
using namespace testing;
using namespace std::chrono_literals;

std::span<const std::uint8_t> bytes_of(std::string_view s) { return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()}; }

TEST(Endpoint, DialsByNodeIdAndEchoesAStream) {
  run_async([]() -> Task<void> {
    auto ex = co_await asio::this_coro::executor;
    auto server = must_bind(ex, {std::string(kAlpnProbe)});
    auto client = must_bind(ex, {});
    auto conn = co_await client->connect(direct(*server), std::string(kAlpnProbe));
    EXPECT_TRUE(conn) << (conn ? "" : conn.error().message);
    if (!conn) co_return;
    auto in = co_await server->accept();
    EXPECT_TRUE(in);
    EXPECT_EQ(in->remote_id(), client->id());
    EXPECT_EQ(in->alpn(), kAlpnProbe);
    EXPECT_EQ(conn->remote_id(), server->id());

    auto out = co_await conn->open_stream();
    EXPECT_TRUE(out);
    EXPECT_TRUE(co_await out->write(bytes_of("hello")));
    EXPECT_TRUE(co_await out->finish());
    auto s = co_await in->accept_stream();
    EXPECT_TRUE(s);
    std::array<std::uint8_t, 5> buf{};
    EXPECT_TRUE(co_await s->read_exact(buf));
    EXPECT_EQ(std::string(buf.begin(), buf.end()), "hello");
    std::uint8_t more;
    auto end = co_await s->read_some({&more, 1});
    EXPECT_TRUE(end && *end == 0);
    EXPECT_TRUE(co_await s->write(bytes_of("world")));
    EXPECT_TRUE(co_await s->finish());
    EXPECT_TRUE(co_await out->read_exact(buf));
    EXPECT_EQ(std::string(buf.begin(), buf.end()), "world");

    conn->close(81, "the peer went silent");
    co_await in->wait_closed();
    auto info = in->close_info();
    EXPECT_TRUE(info && info->by_peer);
    EXPECT_EQ(info->code, 81u);
    EXPECT_EQ(info->reason, "the peer went silent");
    client->close();
    server->close();
  });
}

}  // namespace
}  // namespace tavrin::net

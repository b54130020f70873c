// Two connections driven by hand: datagrams handed across in memory and a clock that moves only
// when the test moves it, so the connection's time-based decisions show without sockets or waits.
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <ctime>
#include <deque>

#include "quic/connection.hpp"
#include "quic/tls.hpp"

namespace tavrin::network::detail {
namespace {

using namespace std::chrono_literals;
constexpr Timestamp kMs = 1'000'000;

// One side's endpoint: it keeps what its connection sends and the clock the test sets.
struct Side final : ConnHost {
  Side(const asio::any_io_executor& executor, const NodeKey& key)
      : ex(executor),
        cred(*Credentials::make(key, std::time(nullptr))),
        buffer(kPacketBufferSize) {}
  asio::any_io_executor ex;
  Credentials cred;
  std::shared_ptr<ConnState> conn;
  std::deque<Bytes> sent;
  Bytes buffer;
  Timestamp now = 0;
  bool was_accepted = false;
  bool has_ended = false;

  bool send(ConnState&, std::span<const std::uint8_t> packets, std::size_t segment) override {
    std::size_t step = segment ? segment : packets.size();
    for (std::size_t off = 0; off < packets.size(); off += step)
      sent.emplace_back(packets.begin() + off,
                        packets.begin() + std::min(packets.size(), off + step));
    return true;
  }
  bool send_blocked() const override { return false; }
  std::span<std::uint8_t> packet_buffer() override { return buffer; }
  void add_cid(ConnState&, const std::string&) override {}
  void remove_cid(const std::string&) override {}
  bool serves(std::string_view alpn) const override { return alpn == kAlpnProbe; }
  void accepted(ConnState&) override { was_accepted = true; }
  void arm(ConnState&) override {}
  void ended(ConnState&) override { has_ended = true; }
  void flush_soon(ConnState&) override {}
  void close(ConnState& c, std::uint64_t code, std::string_view reason) override {
    c.close(code, reason, true, now);
  }
};

struct Pair {
  asio::io_context io;
  NodeKey server_key = NodeKey::generate();
  Side client{io.get_executor(), NodeKey::generate()}, server{io.get_executor(), server_key};
  Timestamp now = 1000 * kMs;
  TransportSettings settings{std::chrono::minutes(10),
                             std::chrono::milliseconds(2000)};  // no keep-alive pings

  Pair() {
    DialParams d;
    d.id = server_key.id();
    d.alpn = std::string(kAlpnProbe);
    d.settings = settings;
    d.local = SocketAddr(asio::ip::make_address("127.0.0.1"), 1000);
    d.remote = SocketAddr(asio::ip::make_address("127.0.0.1"), 2000);
    d.handshake_limit = settings.idle_timeout;
    client.now = server.now = now;
    auto c = dial(client, client.ex, client.cred.get(), d, now);
    EXPECT_TRUE(c) << (c ? "" : c.error().message);
    client.conn = *c;
    client.conn->send_packets(now);
  }

  // Hands what each side sent to the other; true when anything moved.
  bool deliver() {
    bool moved = false;
    for (auto [from, to] : {std::pair{&client, &server}, std::pair{&server, &client}}) {
      while (!from->sent.empty()) {
        Bytes d = std::move(from->sent.front());
        from->sent.pop_front();
        moved = true;
        if (!to->conn) {
          AcceptParams a{settings, SocketAddr(asio::ip::make_address("127.0.0.1"), 2000),
                         SocketAddr(asio::ip::make_address("127.0.0.1"), 1000), std::nullopt,
                         std::nullopt};
          to->conn = accept_first(*to, to->ex, to->cred.get(), a, d, now);
          if (!to->conn) continue;
        }
        if (to->conn->receive(d, now)) to->conn->send_packets(now);
      }
    }
    return moved;
  }

  // Moves the clock to the next expiry of either side (at most `step` ahead) and runs it.
  void advance(Timestamp step) {
    Timestamp next = now + step;
    for (auto* s : {&client, &server})
      if (s->conn && s->conn->phase != ConnState::Phase::dead)
        next = std::min(next, s->conn->expiry());
    now = std::max(now, next);
    client.now = server.now = now;
    for (auto* s : {&client, &server})
      if (s->conn && s->conn->phase != ConnState::Phase::dead && now >= s->conn->expiry())
        s->conn->on_expiry(now);
  }

  // Exchanges datagrams, 1 ms of link delay each way, until nothing more moves.
  void settle() {
    for (int i = 0; i < 1000 && deliver(); ++i) {
      last_traffic = now;
      advance(kMs);
    }
  }
  Timestamp last_traffic = 0;
};

TEST(ConnectionSteps, HandshakeThenIdleCloseFollowsThePassedTime) {
  Pair p;
  p.settle();
  ASSERT_TRUE(p.server.conn);
  EXPECT_EQ(p.client.conn->phase, ConnState::Phase::established);
  EXPECT_TRUE(p.server.was_accepted);
  EXPECT_EQ(p.client.conn->remote_id, p.server_key.id());

  // Nothing more is sent: each side ends itself once 2 s of its clock have passed in silence.
  Timestamp quiet_since = p.last_traffic;
  while (p.client.conn->phase != ConnState::Phase::dead && p.now < quiet_since + 10'000 * kMs) {
    p.advance(100 * kMs);
    p.settle();
  }
  ASSERT_EQ(p.client.conn->phase, ConnState::Phase::dead);
  EXPECT_GE(p.now, quiet_since + 2000 * kMs);
  EXPECT_LT(p.now, quiet_since + 2200 * kMs);
  ASSERT_TRUE(p.client.conn->close_info);
  EXPECT_EQ(p.client.conn->close_info->kind, CloseInfo::Kind::idle);
  EXPECT_EQ(p.client.conn->close_info->text(),
            "the connection timed out (nothing arrived within the idle time-out)");
  EXPECT_TRUE(p.client.has_ended);
}

TEST(ConnectionSteps, CloseReachesThePeerWhichDrainsForThreeProbeTimeouts) {
  Pair p;
  p.settle();
  ASSERT_TRUE(p.server.conn && p.server.was_accepted);
  p.client.close(*p.client.conn, 81, "the peer went silent");
  EXPECT_TRUE(p.client.conn->closed());
  p.deliver();
  auto& server = *p.server.conn;
  EXPECT_EQ(server.phase, ConnState::Phase::draining);
  ASSERT_TRUE(server.close_info);
  EXPECT_EQ(server.close_info->text(), "closed by the peer (code 81: the peer went silent)");

  // The draining side ends at its close deadline, not before, whatever else happens.
  Timestamp until = server.close_until;
  EXPECT_GT(until, p.now);
  while (server.phase != ConnState::Phase::dead) p.advance(until - p.now);
  EXPECT_EQ(p.now, until);
  EXPECT_TRUE(p.server.has_ended);
}

// Probes of a larger path size get through (they need room beyond the first packets' size, and a
// run of segments of their own), and a passed expiry, such as the pacing time of the last packets,
// does not outlive the next send, where it would bring the loop back at once for nothing.
TEST(ConnectionSteps, ThePathSizeGrowsAndSendingRunsPassedTimers) {
  Pair p;
  p.settle();
  ASSERT_EQ(p.client.conn->phase, ConnState::Phase::established);
  for (auto* s : {&p.client, &p.server})
    EXPECT_GT(ngtcp2_conn_get_path_max_tx_udp_payload_size(s->conn->conn),
              std::size_t{NGTCP2_MAX_UDP_PAYLOAD_SIZE});

  auto& c = *p.client.conn;
  std::int64_t id = -1;
  ASSERT_EQ(ngtcp2_conn_open_bidi_stream(c.conn, &id, nullptr), 0);
  auto s = std::make_shared<StreamState>(c.ex, id);
  c.streams[id] = s;
  const std::vector<std::uint8_t> data(100, 7);
  s->append(data);
  c.queue(s);
  c.send_packets(p.now);
  ASSERT_FALSE(p.client.sent.empty());
  const Timestamp later = std::max(c.expiry(), p.now) + kMs;
  c.send_packets(later);
  EXPECT_GT(c.expiry(), later);
}

}  // namespace
}  // namespace tavrin::network::detail

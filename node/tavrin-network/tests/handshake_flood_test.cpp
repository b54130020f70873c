// An endpoint under a flood of handshakes that never finish, and under connections nobody
// accepts: what it holds stays bounded and a real peer is still served.
#include <gtest/gtest.h>

#include <boost/asio/this_coro.hpp>
#include <ctime>

#include "harness.hpp"
#include "quic/connection.hpp"
#include "quic/connection_table.hpp"
#include "quic/handshake_gate.hpp"
#include "quic/tls.hpp"

namespace tavrin::network::flood_test {
namespace {
using namespace testing;
using namespace std::chrono_literals;
using detail::ConnState;
using detail::Timestamp;

// Makes genuine client Initial packets: a dialling connection whose first datagram is kept and
// which goes no further, as a flooder would send them from forged addresses.
struct InitialMaker final : detail::ConnHost {
  explicit InitialMaker(const asio::any_io_executor& executor)
      : ex(executor),
        cred(*detail::Credentials::make(NodeKey::generate(), std::time(nullptr))),
        buffer(detail::kPacketBufferSize) {}
  asio::any_io_executor ex;
  detail::Credentials cred;
  Bytes buffer;
  Bytes first;

  Bytes make(const NodeId& server, const SocketAddr& to) {
    first.clear();
    detail::DialParams d;
    d.id = server;
    d.alpn = std::string(kAlpnProbe);
    d.local = loopback(1);
    d.remote = to;
    d.handshake_limit = 5s;
    auto c = detail::dial(*this, ex, cred.get(), d, 1);
    if (c) (*c)->send_packets(1);
    return first;
  }
  bool send(ConnState&, std::span<const std::uint8_t> packets, std::size_t segment) override {
    if (first.empty())
      first.assign(packets.begin(), packets.begin() + static_cast<std::ptrdiff_t>(
                                                          segment ? segment : packets.size()));
    return true;
  }
  bool send_blocked() const override { return false; }
  std::span<std::uint8_t> packet_buffer() override { return buffer; }
  void add_cid(ConnState&, const std::string&) override {}
  void remove_cid(const std::string&) override {}
  bool serves(std::string_view) const override { return false; }
  void accepted(ConnState&) override {}
  void arm(ConnState&) override {}
  void ended(ConnState&) override {}
  void flush_soon(ConnState&) override {}
  void close(ConnState&, std::uint64_t, std::string_view) override {}
};

std::span<const std::uint8_t> bytes_of(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// Dials, sends a word and reads it back from the server's echo.
Task<void> expect_echo(Endpoint& client, Endpoint& server) {
  auto conn = co_await client.connect(direct(server), std::string(kAlpnProbe));
  EXPECT_TRUE(conn) << (conn ? "" : conn.error().message);
  if (!conn) co_return;
  auto in = co_await server.accept();
  EXPECT_TRUE(in);
  if (!in) co_return;
  auto out = co_await conn->open_stream();
  EXPECT_TRUE(out);
  if (!out) co_return;
  EXPECT_TRUE(co_await out->write(bytes_of("ping")));
  EXPECT_TRUE(co_await out->finish());
  auto s = co_await in->accept_stream();
  EXPECT_TRUE(s);
  if (!s) co_return;
  std::array<std::uint8_t, 4> buf{};
  EXPECT_TRUE(co_await s->read_exact(buf));
  EXPECT_TRUE(co_await s->write(buf));
  EXPECT_TRUE(co_await s->finish());
  std::array<std::uint8_t, 4> back{};
  EXPECT_TRUE(co_await out->read_exact(back));
  EXPECT_EQ(std::string(back.begin(), back.end()), "ping");
  conn->close(0, "");
}

TEST(HandshakeFlood, SpoofedInitialsGetRetriesWhileAMemberIsServed) {
  run_async([]() -> Task<void> {
    auto ex = co_await asio::this_coro::executor;
    TransportSettings incoming;
    incoming.handshake_timeout = 1500ms;
    auto server = must_bind(ex, {std::string(kAlpnProbe)}, {}, incoming);
    auto member = must_bind(ex, {});

    // 240 Initials, each with its own connection id, from 60 source ports that never answer.
    InitialMaker maker(ex);
    std::vector<asio::ip::udp::socket> senders;
    for (int i = 0; i < 60; ++i)
      senders.emplace_back(ex, asio::ip::udp::endpoint(loopback().address(), 0));
    for (int round = 0; round < 4; ++round)
      for (auto& s : senders) {
        auto packet = maker.make(server->id(), server->local_addr());
        EXPECT_GE(packet.size(), 1200u);
        boost::system::error_code ec;
        s.send_to(asio::buffer(packet), server->local_addr(), 0, ec);
      }
    co_await sleep_for(300ms);

    // Only a few took a handshake's state; the rest were sent Retries, which they ignore.
    EXPECT_LE(server->load().half_open, detail::kUnprovenPerSource);
    EXPECT_GT(server->load().half_open, 0u);
    std::size_t retries = 0;
    for (auto& s : senders) {
      std::array<std::uint8_t, 2048> buf{};
      boost::system::error_code ec;
      while (s.available(ec) > 0) {
        asio::ip::udp::endpoint from;
        auto n = s.receive_from(asio::buffer(buf), from, 0, ec);
        if (ec) break;
        if (n > 0 && (buf[0] & 0xf0) == 0xf0) ++retries;  // a long header of type Retry
      }
    }
    EXPECT_GT(retries, 200u);

    // A member from the same address proves it with the token and is served at once.
    co_await expect_echo(*member, *server);
    EXPECT_LE(server->load().half_open, detail::kUnprovenPerSource);

    // The flood's handshakes end at their own short limit, long before the idle time-out.
    co_await sleep_for(2500ms);
    EXPECT_EQ(server->load().half_open, 0u);
    member->close();
    server->close();
  });
}

TEST(HandshakeGate, CapsHalfOpenHandshakesAndChecksTokens) {
  asio::io_context io;
  InitialMaker maker(io.get_executor());
  detail::HandshakeGate gate;
  const auto server = NodeKey::generate().id();
  const SocketAddr from = loopback(4000), elsewhere(asio::ip::make_address("10.1.2.3"), 4000);
  auto header = [](const Bytes& packet) {
    ngtcp2_pkt_hd hd;
    EXPECT_EQ(ngtcp2_accept(&hd, packet.data(), packet.size()), 0);
    return hd;
  };
  using Kind = detail::HandshakeGate::Verdict::Kind;
  std::vector<std::shared_ptr<ConnState>> held;
  auto open = [&](const SocketAddr& src) {
    held.push_back(std::make_shared<ConnState>(nullptr, io.get_executor()));
    gate.opened(*held.back(), detail::handshake_source(src, std::nullopt));
  };

  // One source gets a few handshakes, then Retries; another source is not held back by it.
  for (std::size_t i = 0; i < detail::kUnprovenPerSource; ++i) {
    auto p = maker.make(server, from);
    EXPECT_EQ(gate.check(header(p), from, std::nullopt, 1000).kind, Kind::admit);
    open(from);
  }
  auto p = maker.make(server, from);
  auto hd = header(p);
  auto verdict = gate.check(hd, from, std::nullopt, 1000);
  ASSERT_EQ(verdict.kind, Kind::retry);
  auto q = maker.make(server, elsewhere);
  EXPECT_EQ(gate.check(header(q), elsewhere, std::nullopt, 1000).kind, Kind::admit);

  // The token in the Retry (after its header: type, version, both ids; before its 16-byte tag)
  // is good for its address and only within its lifetime.
  Bytes& r = verdict.retry;
  ASSERT_GT(r.size(), 40u);
  std::size_t at = 5;
  at += 1 + r[at];  // the client's id
  ngtcp2_pkt_hd back = hd;
  ngtcp2_cid_init(&back.dcid, &r[at + 1], r[at]);  // the server's new id
  at += 1 + r[at];
  Bytes token(r.begin() + static_cast<std::ptrdiff_t>(at), r.end() - 16);
  back.token = ngtcp2_vec{token.data(), token.size()};
  auto proven = gate.check(back, from, std::nullopt, 2000);
  EXPECT_EQ(proven.kind, Kind::admit);
  ASSERT_TRUE(proven.original_dcid);
  EXPECT_EQ(
      Bytes(proven.original_dcid->data, proven.original_dcid->data + proven.original_dcid->datalen),
      Bytes(hd.dcid.data, hd.dcid.data + hd.dcid.datalen));
  EXPECT_EQ(gate.check(back, elsewhere, std::nullopt, 2000).kind, Kind::drop);
  const Timestamp late =
      2000 + static_cast<Timestamp>(std::chrono::nanoseconds(detail::kRetryTokenLifetime).count());
  EXPECT_EQ(gate.check(back, from, std::nullopt, late).kind, Kind::drop);
  EXPECT_EQ(gate.check(back, from, server, 2000).kind,
            Kind::drop);  // no Retry goes through a relay

  // Proven handshakes from one source stop at their cap too; settling frees a place.
  while (gate.half_open_from(detail::handshake_source(from, std::nullopt)) <
         detail::kMaxHalfOpenPerSource)
    open(from);
  EXPECT_EQ(gate.check(back, from, std::nullopt, 2000).kind, Kind::drop);
  gate.settled(*held.front());
  gate.settled(*held.front());
  EXPECT_EQ(gate.check(back, from, std::nullopt, 2000).kind, Kind::admit);
  EXPECT_EQ(gate.half_open(), detail::kMaxHalfOpenPerSource - 1);
}

bool refused_as_busy(const std::string& message) {
  return message.find("code 503: too many connections wait to be accepted") != std::string::npos;
}

// An endpoint whose owner does not accept: connections wait up to a cap per peer, and a waiting
// one may send only a small window until it is accepted.
TEST(Unaccepted, CappedPerPeerAndWindowOpensOnAccept) {
  run_async([]() -> Task<void> {
    auto ex = co_await asio::this_coro::executor;
    auto server = must_bind(ex, {std::string(kAlpnProbe)});
    auto client = must_bind(ex, {});
    std::vector<Connection> conns;
    std::size_t busy = 0;
    for (int i = 0; i < 10; ++i) {
      auto c = co_await client->connect(direct(*server), std::string(kAlpnProbe));
      if (c)
        conns.push_back(*c);
      else if (refused_as_busy(c.error().message))
        ++busy;
    }
    co_await sleep_for(200ms);
    EXPECT_EQ(server->load().unaccepted, detail::kMaxUnacceptedPerPeer);
    EXPECT_EQ(conns.size(), detail::kMaxUnacceptedPerPeer);
    EXPECT_EQ(busy, 10u - detail::kMaxUnacceptedPerPeer);

    // A MiB written to a waiting connection: only the small window goes out.
    Bytes data(1 << 20, 0x5a);
    auto out = co_await conns.front().open_stream();
    EXPECT_TRUE(out);
    if (!out) co_return;
    EXPECT_TRUE(co_await out->write(data));
    EXPECT_TRUE(co_await out->finish());
    co_await sleep_for(300ms);
    EXPECT_LT(conns.front().stats().bytes_sent, 160'000u);

    auto in = co_await server->accept();
    EXPECT_TRUE(in);
    if (!in) co_return;
    EXPECT_EQ(in->remote_id(), client->id());
    auto s = co_await in->accept_stream();
    EXPECT_TRUE(s);
    if (!s) co_return;
    Bytes got(data.size());
    EXPECT_TRUE(co_await s->read_exact(got));
    EXPECT_TRUE(got == data);
    client->close();
    server->close();
  });
}

TEST(Unaccepted, CappedInAllAcrossPeers) {
  run_async(
      []() -> Task<void> {
        auto ex = co_await asio::this_coro::executor;
        auto server = must_bind(ex, {std::string(kAlpnProbe)});
        std::vector<std::shared_ptr<Endpoint>> peers;
        std::size_t refused = 0;
        std::vector<Connection> conns;
        for (int p = 0; p < 17; ++p) {
          peers.push_back(must_bind(ex, {}));
          for (int i = 0; i < 8; ++i) {
            auto c = co_await peers.back()->connect(direct(*server), std::string(kAlpnProbe));
            if (c)
              conns.push_back(*c);
            else if (refused_as_busy(c.error().message))
              ++refused;
          }
        }
        co_await sleep_for(300ms);
        EXPECT_EQ(server->load().unaccepted, detail::kMaxUnaccepted);
        EXPECT_EQ(refused, 17u * 8u - detail::kMaxUnaccepted);
        for (auto& p : peers) p->close();
        server->close();
      },
      60s);
}

// The node's own peers (its cluster's members) open a connection per question and per ring link:
// many of theirs waiting at once are all kept, and the strangers' caps stay as they were.
TEST(Unaccepted, OwnPeersPassTheLimitsMeantForStrangers) {
  run_async([]() -> Task<void> {
    auto ex = co_await asio::this_coro::executor;
    auto server = must_bind(ex, {std::string(kAlpnProbe)});
    auto member = must_bind(ex, {});
    auto stranger = must_bind(ex, {});
    server->set_own_peers([id = member->id()](const NodeId& peer) { return peer == id; });
    auto dial_many = [&](Endpoint& from,
                         std::size_t n) -> Task<std::pair<std::size_t, std::size_t>> {
      std::size_t kept = 0, busy = 0;
      for (std::size_t i = 0; i < n; ++i) {
        auto c = co_await from.connect(direct(*server), std::string(kAlpnProbe));
        if (c)
          ++kept;
        else if (refused_as_busy(c.error().message))
          ++busy;
      }
      co_return std::pair{kept, busy};
    };
    const std::size_t many = 3 * detail::kMaxUnacceptedPerPeer;
    const auto [member_kept, member_busy] = co_await dial_many(*member, many);
    const auto [stranger_kept, stranger_busy] =
        co_await dial_many(*stranger, detail::kMaxUnacceptedPerPeer + 2);
    co_await sleep_for(200ms);
    EXPECT_EQ(member_busy, 0u);
    EXPECT_EQ(member_kept, many);
    EXPECT_EQ(stranger_kept, detail::kMaxUnacceptedPerPeer);
    EXPECT_EQ(stranger_busy, 2u);
    EXPECT_EQ(server->load().unaccepted, many + detail::kMaxUnacceptedPerPeer);
    // Each waiting one is still served in its turn, the member's first.
    auto first = co_await server->accept();
    EXPECT_TRUE(first && first->remote_id() == member->id());
    member->close();
    stranger->close();
    server->close();
  });
}

}  // namespace
}  // namespace tavrin::network::flood_test

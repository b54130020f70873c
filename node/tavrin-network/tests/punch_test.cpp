// The search for a direct path between two endpoints that meet through a relay, on its own: its
// messages, and two searching sides wired through a network that the test decides.
#include <gtest/gtest.h>

#include <functional>

#include "quic/punch.hpp"
#include "quic/punch_wire.hpp"
#include "tavrin/network/relay_wire.hpp"

namespace tavrin::network::detail {
namespace {

SocketAddr sock(const char* ip, unsigned short port) {
  return SocketAddr(asio::ip::make_address(ip), port);
}

TEST(PunchWire, MessagesAreSignedByTheirSenderAndNeverTakenForQuic) {
  auto key = NodeKey::generate();
  punch_wire::Message m;
  m.type = punch_wire::Type::call;
  m.to = NodeKey::generate().id();
  m.exchange = punch_wire::new_exchange_id();
  m.answer = true;
  m.addresses = {sock("198.18.1.2", 7700), sock("2001:db8::5", 9),
                 sock("::ffff:198.19.0.2", 7700)};  // written as the IPv4 address
  const Bytes bytes = punch_wire::make(key, m);
  // No QUIC packet starts with a byte whose 0x40 bit is clear.
  EXPECT_EQ(bytes[0] & 0x40, 0);
  ASSERT_TRUE(punch_wire::is_punch(bytes));
  auto read = punch_wire::read(bytes);
  ASSERT_TRUE(read);
  EXPECT_EQ(read->from, key.id());
  EXPECT_EQ(read->to, m.to);
  EXPECT_EQ(read->exchange, m.exchange);
  EXPECT_TRUE(read->answer);
  ASSERT_EQ(read->addresses.size(), 3u);
  EXPECT_EQ(read->addresses[1], sock("2001:db8::5", 9));
  EXPECT_EQ(read->addresses[2], sock("198.19.0.2", 7700));

  Bytes tampered = bytes;
  tampered[bytes.size() - 70] ^= 1;  // inside the addresses
  EXPECT_FALSE(punch_wire::read(tampered));
  Bytes claimed = bytes;  // another sender's id over this one's signature
  auto other = NodeKey::generate().id();
  std::copy(other.bytes.begin(), other.bytes.end(), claimed.begin() + 5);
  EXPECT_FALSE(punch_wire::read(claimed));
  EXPECT_FALSE(punch_wire::read(std::span(bytes).first(bytes.size() - 1)));
}

TEST(RelayWire, ObservedTellsTheAddressTheRelaySawAndOlderClientsPassItOver) {
  const auto m = relay_wire::make_observed(1234, sock("198.19.0.2", 40001));
  EXPECT_EQ(relay_wire::message_type(m), relay_wire::Type::observed);
  auto read = relay_wire::read_observed(m);
  ASSERT_TRUE(read);
  EXPECT_EQ(read->unix_ms, 1234);
  EXPECT_EQ(read->addr, sock("198.19.0.2", 40001));
  // A "registered" reader, as every client had it before, does not take it for an answer.
  EXPECT_FALSE(relay_wire::read_registered(m));
  EXPECT_FALSE(relay_wire::read_observed(std::span(m).first(m.size() - 1)));
}

// One side: a puncher whose datagrams the test carries. It is seen from outside at `outside`.
struct Searcher {
  struct Sent {
    bool relayed;
    SocketAddr to;
    Bytes data;
  };
  Searcher(SocketAddr outside_at, std::vector<SocketAddr> own)
      : key(NodeKey::generate()),
        outside(outside_at),
        puncher(key, sock("0.0.0.0", outside_at.port()), hooks(std::move(own))) {}

  Puncher::Hooks hooks(std::vector<SocketAddr> own) {
    Puncher::Hooks h;
    h.send_direct = [this](const SocketAddr& to, std::span<const std::uint8_t> d) {
      sent.push_back({false, to, Bytes(d.begin(), d.end())});
    };
    h.send_relayed = [this](const SocketAddr& relay, const NodeId&,
                            std::span<const std::uint8_t> d) {
      sent.push_back({true, relay, Bytes(d.begin(), d.end())});
    };
    h.own_addresses = [own] { return own; };
    h.path_changed = [this](const NodeId&, const std::optional<SocketAddr>& p) {
      paths.push_back(p);
    };
    return h;
  }

  NodeKey key;
  SocketAddr outside;
  Puncher puncher;
  std::vector<Sent> sent;
  std::vector<std::optional<SocketAddr>> paths;
};

const SocketAddr kRelayAt = sock("198.19.0.1", 7842);

// Carries what each side sent to the other, until neither sends more: through the relay always,
// straight to the other's outside address when `open` says the routers let it through.
void carry_between(Searcher& a, Searcher& b, std::int64_t now,
                   const std::function<bool(const Searcher&)>& open) {
  for (int round = 0; round < 20 && (!a.sent.empty() || !b.sent.empty()); ++round)
    for (auto [from, to] : {std::pair{&a, &b}, std::pair{&b, &a}}) {
      auto sent = std::exchange(from->sent, {});
      for (auto& s : sent) {
        if (s.relayed)
          to->puncher.on_message(s.data, kRelayAt, from->key.id(), now);
        else if (s.to == to->outside && open(*from))
          to->puncher.on_message(s.data, from->outside, std::nullopt, now);
      }
    }
}

TEST(Puncher, FindsAPathKeepsItWhilePongsComeAndGivesItUpWhenTheyStop) {
  PunchTimes times;
  Searcher a(sock("198.19.0.2", 7700), {sock("198.18.1.2", 7700), sock("198.19.0.2", 7700)});
  Searcher b(sock("198.19.0.3", 7700), {sock("198.18.2.2", 7700), sock("198.19.0.3", 7700)});
  bool open = true;
  auto routers = [&](const Searcher&) { return open; };
  // Both connections through the relay carry traffic: each side calls the other and pings.
  a.puncher.traffic(b.key.id(), kRelayAt, 1000);
  b.puncher.traffic(a.key.id(), kRelayAt, 1000);
  carry_between(a, b, 1000, routers);
  ASSERT_EQ(a.paths.size(), 1u);
  ASSERT_EQ(b.paths.size(), 1u);
  EXPECT_EQ(a.paths[0], b.outside);
  EXPECT_EQ(b.paths[0], a.outside);
  EXPECT_EQ(a.puncher.path(b.key.id()), b.outside);
  // The pong told each side where the other sees it.
  EXPECT_EQ(a.puncher.seen_at(), std::vector<SocketAddr>{a.outside});

  // Pongs to the keep-alive pings keep the path, long past the time without one.
  std::int64_t now = 1000;
  for (; now < 1000 + 3 * times.silent_ms; now += 1000) {
    a.puncher.traffic(b.key.id(), kRelayAt, now);
    b.puncher.traffic(a.key.id(), kRelayAt, now);
    a.puncher.tick(now);
    b.puncher.tick(now);
    carry_between(a, b, now, routers);
  }
  EXPECT_EQ(a.paths.size(), 1u);
  EXPECT_TRUE(a.puncher.path(b.key.id()));

  // The path breaks: once no pong came for the silent time, the relay it is again.
  open = false;
  const std::int64_t broke = now;
  for (; now <= broke + times.silent_ms + 1000; now += 1000) {
    a.puncher.traffic(b.key.id(), kRelayAt, now);
    a.puncher.tick(now);
    carry_between(a, b, now, routers);
  }
  ASSERT_EQ(a.paths.size(), 2u);
  EXPECT_EQ(a.paths[1], std::nullopt);
  EXPECT_FALSE(a.puncher.path(b.key.id()));
}

TEST(Puncher, ASearchWithoutAPongEndsAndTheNextWaitsLongerEachTime) {
  PunchTimes times;
  Searcher a(sock("198.19.0.2", 7700), {sock("198.19.0.2", 7700)});
  Searcher b(sock("198.19.0.3", 7700), {sock("198.19.0.3", 7700)});
  auto closed = [](const Searcher&) { return false; };
  auto searched = [&](std::int64_t now) {
    a.sent.clear();
    a.puncher.traffic(b.key.id(), kRelayAt, now);
    const bool called = !a.sent.empty();
    a.sent.clear();
    return called;
  };
  ASSERT_TRUE(searched(0));
  b.puncher.traffic(a.key.id(), kRelayAt, 0);
  for (std::int64_t now = 0; now <= times.search_ms; now += 100) {
    a.puncher.tick(now);
    b.puncher.tick(now);
    carry_between(a, b, now, closed);
  }
  EXPECT_TRUE(a.paths.empty());
  EXPECT_FALSE(a.puncher.searching());
  const std::int64_t failed = times.search_ms;
  EXPECT_FALSE(searched(failed + times.retry_ms - 1));
  ASSERT_TRUE(searched(failed + times.retry_ms));
  a.puncher.tick(failed + times.retry_ms + times.search_ms);  // the second search ends too
  const std::int64_t again = failed + times.retry_ms + times.search_ms;
  EXPECT_FALSE(searched(again + 2 * times.retry_ms - 1));
  EXPECT_TRUE(searched(again + 2 * times.retry_ms));
}

TEST(Puncher, AnswersOnlyWhatItAskedForAndOnlyPeersMetThroughTheRelay) {
  Searcher a(sock("198.19.0.2", 7700), {sock("198.19.0.2", 7700)});
  Searcher b(sock("198.19.0.3", 7700), {sock("198.19.0.3", 7700)});
  auto stranger = NodeKey::generate();
  punch_wire::Message ping;
  ping.type = punch_wire::Type::ping;
  ping.to = a.key.id();
  ping.exchange = punch_wire::new_exchange_id();
  // A node this side does not meet through a relay gets no pong.
  a.puncher.on_message(punch_wire::make(stranger, ping), b.outside, std::nullopt, 0);
  EXPECT_TRUE(a.sent.empty());
  // A pong that answers no ping of ours is no path, and neither is one from another address.
  a.puncher.traffic(b.key.id(), kRelayAt, 0);
  punch_wire::Message pong;
  pong.type = punch_wire::Type::pong;
  pong.to = a.key.id();
  pong.exchange = punch_wire::new_exchange_id();
  a.puncher.on_message(punch_wire::make(b.key, pong), b.outside, std::nullopt, 1);
  b.puncher.traffic(a.key.id(), kRelayAt, 1);
  ASSERT_FALSE(b.sent.empty());
  for (auto& s : b.sent)  // b's call reaches a, whose pings are answered from elsewhere
    if (s.relayed) a.puncher.on_message(s.data, kRelayAt, b.key.id(), 1);
  for (auto& s : a.sent)
    if (!s.relayed)
      if (auto m = punch_wire::read(s.data); m && m->type == punch_wire::Type::ping) {
        pong.exchange = m->exchange;
        a.puncher.on_message(punch_wire::make(b.key, pong), sock("198.19.0.9", 7700), std::nullopt,
                             2);
      }
  EXPECT_TRUE(a.paths.empty());
  EXPECT_FALSE(a.puncher.path(b.key.id()));
}

TEST(Puncher, TwoSidesOnOneComputersLoopbackDoNotSearch) {
  Searcher a(sock("127.0.0.1", 7700), {sock("127.0.0.1", 7700)});
  Searcher b(sock("127.0.0.1", 7701), {sock("127.0.0.1", 7701)});
  a.puncher.traffic(b.key.id(), kRelayAt, 0);
  EXPECT_TRUE(a.sent.empty());
  EXPECT_FALSE(a.puncher.searching());
  EXPECT_FALSE(usable_path_address(sock("::1", 1)));
  EXPECT_FALSE(usable_path_address(sock("fe80::1", 1)));
  EXPECT_FALSE(usable_path_address(sock("0.0.0.0", 1)));
  EXPECT_FALSE(usable_path_address(sock("198.18.0.1", 0)));
  EXPECT_TRUE(usable_path_address(sock("::ffff:198.18.0.1", 1)));
}

}  // namespace
}  // namespace tavrin::network::detail

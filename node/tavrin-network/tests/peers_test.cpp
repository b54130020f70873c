// Two or three tavrin processes on loopback (and across a veth pair), directly and via the relay.
#include <boost/asio/this_coro.hpp>
#include <cstdlib>
#include <thread>
// setsockopt and timeval straight from the system: a raw socket's receive limit in the tests.
#include <sys/socket.h>
#include <sys/time.h>

#include <boost/asio/ip/udp.hpp>

#include "peer_process.hpp"
#include "tavrin/common/time.hpp"
#include "tavrin/network/relay_wire.hpp"

namespace tavrin::network {
namespace {
using namespace testing;
using namespace std::chrono_literals;

// Made outside coroutines: g++ 12 mishandles braced lists inside coroutine bodies.
NodeAddr direct_to(const NodeId& id, const SocketAddr& addr) {
  NodeAddr a;
  a.id = id;
  a.direct.push_back(addr);
  return a;
}
NodeAddr relayed_to(const NodeId& id, const std::string& url) {
  NodeAddr a;
  a.id = id;
  a.relay_urls.push_back(url);
  return a;
}
std::vector<Relay> one_relay(Relay r) {
  std::vector<Relay> v;
  v.push_back(std::move(r));
  return v;
}

std::vector<std::uint8_t> pattern(std::size_t n, std::uint8_t seed) {
  std::vector<std::uint8_t> v(n);
  for (std::size_t i = 0; i < n; ++i) v[i] = static_cast<std::uint8_t>(i * 31 + seed);
  return v;
}

// A ring link to the peer: header, three 16 KiB frames, and the same bytes echoed back.
Task<void> exchange_frames(Endpoint& ep, const std::vector<Relay>& relays, const PeerAddr& peer,
                           bool via_relay) {
  auto link = co_await connect_link(ep, relays, peer);
  EXPECT_TRUE(link) << (link ? "" : link.error().message);
  if (!link) co_return;
  EXPECT_EQ(link->via_relay(), via_relay);
  auto stream = co_await open_link(*link, 40);
  EXPECT_TRUE(stream) << (stream ? "" : stream.error().message);
  if (!stream) co_return;
  std::vector<std::uint8_t> sent;
  for (std::uint8_t f = 0; f < 3; ++f) {
    auto header = pattern(kFrameHeaderSize, f);
    auto payload = pattern(16 * 1024, static_cast<std::uint8_t>(f + 100));
    auto w = co_await write_frame(*stream, std::span<const std::uint8_t, 32>(header.data(), 32),
                                  16 * 1024, payload);
    EXPECT_TRUE(w) << (w ? "" : w.error().message);
    sent.insert(sent.end(), header.begin(), header.end());
    sent.insert(sent.end(), payload.begin(), payload.end());
  }
  EXPECT_TRUE(co_await stream->finish());
  auto layer = co_await read_link_header(*stream);
  EXPECT_EQ(layer, 40u);
  std::vector<std::uint8_t> back(sent.size());
  EXPECT_TRUE(co_await stream->read_exact(back));
  EXPECT_TRUE(back == sent);
  link->close(0, "done");
}

Task<void> measure(Endpoint& ep, const NodeAddr& peer) {
  auto conn = co_await ep.connect(peer, std::string(kAlpnProbe));
  EXPECT_TRUE(conn) << (conn ? "" : conn.error().message);
  if (!conn) co_return;
  auto ping = co_await send_ping(*conn, 2000ms);
  EXPECT_TRUE(ping) << (ping ? "" : ping.error().message);
  if (ping) {
    EXPECT_GT(ping->count(), 0);
    EXPECT_LT(*ping, 1s);
  }
  auto probe = co_await send_probe(*conn, 1 << 20, 5000ms);
  EXPECT_TRUE(probe) << (probe ? "" : probe.error().message);
  if (probe) {
    EXPECT_GT(probe->rate_mbps, 1.0);
    EXPECT_GT(probe->duration.count(), 0);
  }
  conn->close(0, "done");
}

// A non-member gets its connection closed with 403 before any stream is served.
Task<void> outsider_refused(const asio::any_io_executor& ex, NodeAddr peer,
                            std::vector<Relay> relays) {
  auto outsider = must_bind(ex, {}, relays);
  if (!relays.empty()) co_await outsider->wait_relay(3000ms);
  auto conn = co_await outsider->connect(peer, std::string(kAlpnProbe));
  EXPECT_TRUE(conn) << (conn ? "" : conn.error().message);
  if (conn) {
    auto ping = co_await send_ping(*conn, 3000ms);
    EXPECT_FALSE(ping);
    co_await conn->wait_closed();
    auto info = conn->close_info();
    EXPECT_TRUE(info && info->by_peer);
    if (info) {
      EXPECT_EQ(info->code, kCloseNotMember);
      EXPECT_EQ(info->reason, kNotMemberReason);
    }
  }
  outsider->close();
}

TEST(TwoProcesses, LinkFramesMeasureAndRefuseOutsiders) {
  auto key = NodeKey::generate();
  PeerProcess peer(PeerOptions{{key.id()}, {}, loopback(), {}});
  ASSERT_TRUE(peer.ok());
  run_async([&]() -> Task<void> {
    auto ex = co_await asio::this_coro::executor;
    auto ep = *Endpoint::bind(ex, EndpointConfig{key, loopback(), {}, nullptr, {}, {}, nullptr});
    co_await exchange_frames(*ep, {}, peer.peer(), false);
    co_await measure(*ep, direct_to(peer.id, peer.addr));
    co_await outsider_refused(ex, direct_to(peer.id, peer.addr), {});

    // Dialling the peer's address under another id: the peer proves its own key, we refuse it.
    auto wrong = co_await ep->connect(direct_to(NodeKey::generate().id(), peer.addr),
                                      std::string(kAlpnProbe));
    EXPECT_FALSE(wrong);
    if (!wrong) {
      EXPECT_NE(wrong.error().message.find("instead of the dialled one"), std::string::npos)
          << wrong.error().message;
    }

    // ... and the peer goes on serving its members.
    co_await measure(*ep, direct_to(peer.id, peer.addr));
    ep->close();
  });
}

TEST(TwoProcesses, SilentPeerIsClosedWithCode81) {
  auto key = NodeKey::generate();
  PeerProcess peer(PeerOptions{{key.id()}, {}, loopback(), {}});
  ASSERT_TRUE(peer.ok());
  run_async([&]() -> Task<void> {
    auto ex = co_await asio::this_coro::executor;
    auto ep = *Endpoint::bind(ex, EndpointConfig{key, loopback(), {}, nullptr, {}, {}, nullptr});
    auto link = co_await connect_link(*ep, {}, peer.peer());
    EXPECT_TRUE(link);
    if (!link) co_return;
    auto stream = co_await open_link(*link, 0);
    EXPECT_TRUE(stream);
    co_await sleep_for(500ms);  // a live peer is not closed
    EXPECT_FALSE(link->is_closed());
    peer.pause();
    auto paused = std::chrono::steady_clock::now();
    co_await link->wait_closed();
    auto silent_for = std::chrono::steady_clock::now() - paused;
    peer.resume();
    auto info = link->close_info();
    EXPECT_TRUE(info && !info->by_peer);
    if (info) {
      EXPECT_EQ(info->code, kCloseSilent);
      EXPECT_EQ(info->reason, kSilentReason);
    }
    // The watch's bound (2 s at most, plus its 100 ms step), well before the transport's own idle
    // close.
    EXPECT_LT(silent_for, 2100ms);
    auto w = co_await stream->write(pattern(10, 0));
    EXPECT_FALSE(w);
    ep->close();
  });
}

// Our own loop stands still for longer than the silence limit while the peer answers what we
// sent before, its datagrams queued in our socket behind more strangers' than one read takes, so
// that the watch wakes before the endpoint has read them: the stall is ours, the link stays.
TEST(TwoProcesses, OurOwnStalledLoopIsNotThePeersSilence) {
  auto key = NodeKey::generate();
  PeerProcess peer(PeerOptions{{key.id()}, {}, loopback(), {}});
  ASSERT_TRUE(peer.ok());
  run_async([&]() -> Task<void> {
    auto ex = co_await asio::this_coro::executor;
    auto ep = *Endpoint::bind(ex, EndpointConfig{key, loopback(), {}, nullptr, {}, {}, nullptr});
    auto link = co_await connect_link(*ep, {}, peer.peer());
    EXPECT_TRUE(link);
    if (!link) co_return;
    auto stream = co_await open_link(*link, 7);
    EXPECT_TRUE(stream);
    if (!stream) co_return;
    EXPECT_EQ(co_await read_link_header(*stream), 7u);

    // The peer stops for 400 ms of real silence (half the limit) while bytes and keep-alives
    // reach it; then our loop stands still, and meanwhile the strangers' datagrams come, the peer
    // goes on and answers.
    peer.pause();
    const auto bytes = pattern(16 * 1024, 3);
    EXPECT_TRUE(co_await stream->write(bytes));
    co_await sleep_for(400ms);
    std::thread meanwhile([&] {
      asio::io_context own;
      asio::ip::udp::socket stranger(own, asio::ip::udp::v4());
      // Sizes that rise, so that the system does not join them into fewer reads.
      const std::vector<std::uint8_t> junk(64, 0);
      for (std::size_t i = 0; i < 3000; ++i)
        stranger.send_to(asio::buffer(junk.data(), 1 + i % 64), ep->local_addr());
      peer.resume();
    });
    std::this_thread::sleep_for(1200ms);  // holds the loop: no timer, no read
    meanwhile.join();
    co_await sleep_for(300ms);
    EXPECT_FALSE(link->is_closed()) << link->close_info()->text();

    // ... and the link still carries the bytes back.
    std::vector<std::uint8_t> back(bytes.size());
    EXPECT_TRUE(co_await stream->read_exact(back));
    EXPECT_TRUE(back == bytes);
    ep->close();
  });
}

TEST(Relay, ConnectsMeasuresAndRefusesThroughTheStandIn) {
  RelayProcess relay("t0ken");
  ASSERT_FALSE(relay.url.empty()) << "the relay stand-in did not start";
  std::vector<Relay> relays{relay.relay("t0ken")};
  auto key = NodeKey::generate();
  PeerProcess peer(PeerOptions{{key.id()}, relays, loopback(), {}});
  ASSERT_TRUE(peer.ok());
  run_async([&]() -> Task<void> {
    auto ex = co_await asio::this_coro::executor;
    auto ep =
        *Endpoint::bind(ex, EndpointConfig{key, loopback(), relays, nullptr, {}, {}, nullptr});
    EXPECT_FALSE(co_await check_relay_reachable(*ep));
    co_await sleep_for(300ms);  // the peer registers with the relay as we did
    PeerAddr by_relay{peer.id, SocketAddr(asio::ip::make_address("0.0.0.0"), 0)};
    co_await exchange_frames(*ep, relays, by_relay, true);
    co_await measure(*ep, relayed_to(peer.id, relay.url));
    co_await outsider_refused(ex, relayed_to(peer.id, relay.url), relays);

    // A wrong token is refused by the relay: no relay answers.
    auto stranger = must_bind(ex, {}, one_relay(relay.relay("wrong")));
    EXPECT_FALSE(co_await stranger->wait_relay(1500ms));
    stranger->close();
    ep->close();
  });
}

// What the relay stand-in answers to one message sent from a fresh UDP socket (nothing after 2 s).
Bytes relay_answer(const std::string& url, std::span<const std::uint8_t> message) {
  asio::io_context io;
  asio::ip::udp::socket sock(io, asio::ip::udp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  const timeval wait{2, 0};
  ::setsockopt(sock.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
  auto relay = parse_relay_address(url);
  if (!relay) return {};
  sock.send_to(asio::buffer(message.data(), message.size()),
               asio::ip::udp::endpoint(asio::ip::make_address(relay->host()), relay->port()));
  Bytes answer(2048);
  boost::system::error_code ec;
  const std::size_t n = sock.receive(asio::buffer(answer), 0, ec);
  answer.resize(ec ? 0 : n);
  return answer;
}

TEST(Relay, ARegistrationReplayedAtAnotherRelayIsRefused) {
  RelayProcess a, b;
  ASSERT_FALSE(a.url.empty() || b.url.empty()) << "the relay stand-in did not start";
  auto key = NodeKey::generate();
  auto at_a = *parse_relay_address(a.url);
  const auto now = now_unix_ms();
  const auto registration = relay_wire::make_register(key, at_a.address(), now, "");
  EXPECT_EQ(relay_wire::read_registered(relay_answer(a.url, registration)), now);
  const auto replayed = relay_answer(b.url, registration);
  ASSERT_EQ(relay_wire::message_type(replayed), relay_wire::Type::refused);
  EXPECT_EQ(std::string(replayed.begin() + relay_wire::kHeaderSize, replayed.end()),
            relay_wire::kForAnotherRelay);
}

// Two network namespaces joined by a veth pair, made here and removed after.
class Namespaces : public ::testing::Test {
 protected:
  void SetUp() override {
    suffix_ = std::to_string(::getpid() % 100000);
    a_ = "tvna" + suffix_;
    b_ = "tvnb" + suffix_;
    std::string cmd = "ip netns add " + a_ + " && ip netns add " + b_ + " && ip link add va" +
                      suffix_ + " netns " + a_ + " type veth peer name vb" + suffix_ + " netns " +
                      b_ + " && ip -n " + a_ + " addr add 10.231.0.1/24 dev va" + suffix_ +
                      " && ip -n " + b_ + " addr add 10.231.0.2/24 dev vb" + suffix_ +
                      " && ip -n " + a_ + " link set va" + suffix_ + " up && ip -n " + b_ +
                      " link set vb" + suffix_ + " up && ip -n " + a_ +
                      " link set lo up && ip -n " + b_ + " link set lo up";
    if (std::system((cmd + " 2>/dev/null").c_str()) != 0) {
      TearDown();
      FAIL() << "cannot make network namespaces and a veth pair here (needs root or CAP_NET_ADMIN)";
    }
    made_ = true;
  }
  void TearDown() override {
    std::system(
        ("ip netns del " + a_ + " 2>/dev/null; ip netns del " + b_ + " 2>/dev/null").c_str());
  }
  std::string suffix_, a_, b_;
  bool made_ = false;
};

TEST_F(Namespaces, TrafficCrossesAVethPair) {
  auto key = NodeKey::generate();
  PeerOptions options{
      {key.id()}, {}, SocketAddr(asio::ip::make_address("10.231.0.1"), 0), "/var/run/netns/" + a_};
  PeerProcess peer(options);
  ASSERT_TRUE(peer.ok());
  // Our own socket is made inside the second namespace; it stays there when we switch back.
  int here = ::open("/proc/self/ns/net", O_RDONLY | O_CLOEXEC);
  int there = ::open(("/var/run/netns/" + b_).c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(here, 0);
  ASSERT_GE(there, 0);
  run_async([&]() -> Task<void> {
    auto ex = co_await asio::this_coro::executor;
    EXPECT_EQ(::setns(there, CLONE_NEWNET), 0);
    auto ep = Endpoint::bind(ex, EndpointConfig{key,
                                                SocketAddr(asio::ip::make_address("10.231.0.2"), 0),
                                                {},
                                                nullptr,
                                                {},
                                                {},
                                                nullptr});
    EXPECT_EQ(::setns(here, CLONE_NEWNET), 0);
    EXPECT_TRUE(ep) << (ep ? "" : ep.error().message);
    if (!ep) co_return;
    co_await exchange_frames(**ep, {}, peer.peer(), false);
    co_await measure(**ep, direct_to(peer.id, peer.addr));
    (*ep)->close();
  });
  ::close(here);
  ::close(there);
}

}  // namespace
}  // namespace tavrin::network

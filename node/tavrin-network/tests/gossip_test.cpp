// The gossip layer: its decisions on their own, then members on loopback endpoints that meet
// through an address book, broadcast, fall behind, go away and come back.
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/endian/conversion.hpp>
#include <map>
#include <string>

#include "gossip_core.hpp"
#include "harness.hpp"
#include "tavrin/common/task_group.hpp"
#include "tavrin/network/gossip.hpp"
#include "tavrin/network/router.hpp"

namespace tavrin::network {
namespace {
using namespace testing;
using namespace std::chrono_literals;
namespace ev = gossip_event;

// ---- decisions
// -----------------------------------------------------------------------------------

NodeId id_of(std::uint8_t first) {
  NodeId id;
  id.bytes[0] = first;
  return id;
}

TEST(GossipLinks, BothEndsKeepTheSameLink) {
  using detail::Dialled;
  const NodeId small = id_of(1), large = id_of(2);
  struct Case {
    Dialled current, fresh;
    bool fresh_wins_at_small;
  };
  // Seen from the small end; the large end sees each link from the other side.
  const Case cases[] = {
      {Dialled::by_us, Dialled::by_peer, false},   // small dialled the kept one
      {Dialled::by_peer, Dialled::by_us, true},    // small's own dial replaces large's
      {Dialled::by_us, Dialled::by_us, true},      // a redial replaces a stale link
      {Dialled::by_peer, Dialled::by_peer, true},  // the peer started again
  };
  auto flip = [](Dialled d) { return d == Dialled::by_us ? Dialled::by_peer : Dialled::by_us; };
  for (const auto& c : cases) {
    EXPECT_EQ(detail::fresh_link_wins(small, large, c.current, c.fresh), c.fresh_wins_at_small);
    EXPECT_EQ(detail::fresh_link_wins(large, small, flip(c.current), flip(c.fresh)),
              c.fresh_wins_at_small);
  }
}

TEST(GossipLinks, RedialBacksOffToEightPeriods) {
  const std::pair<unsigned, long> cases[] = {{0, 200},  {1, 400},  {2, 800},
                                             {3, 1600}, {4, 1600}, {1000, 1600}};
  for (auto [failures, ms] : cases)
    EXPECT_EQ(detail::redial_delay(200ms, failures).count(), ms) << failures;
}

ev::Received message(std::uint8_t n) { return ev::Received{id_of(9), Bytes{n}}; }

TEST(GossipQueues, AFullEventQueueDropsTheOldestMessagesAndSaysHowMany) {
  detail::EventQueue q(3);
  q.push(ev::NeighbourUp{id_of(9)});
  for (std::uint8_t n = 1; n <= 4; ++n) q.push(message(n));
  // Room for 3: messages 1 and 2 made way; the neighbour event stays.
  auto lag = q.pop();
  ASSERT_TRUE(lag && std::holds_alternative<ev::Lagged>(*lag));
  EXPECT_EQ(std::get<ev::Lagged>(*lag).skipped, 2u);
  auto up = q.pop();
  EXPECT_TRUE(up && std::holds_alternative<ev::NeighbourUp>(*up));
  for (std::uint8_t n : {std::uint8_t{3}, std::uint8_t{4}}) {
    auto m = q.pop();
    ASSERT_TRUE(m && std::holds_alternative<ev::Received>(*m));
    EXPECT_EQ(std::get<ev::Received>(*m).content, Bytes{n});
  }
  EXPECT_FALSE(q.pop());
  EXPECT_TRUE(q.empty());
}

TEST(GossipQueues, ASendQueueIsBoundedInCountAndBytes) {
  auto msg = [](std::size_t size) { return std::make_shared<const Bytes>(size, std::uint8_t{7}); };
  detail::SendQueue by_count(2, 1000);
  EXPECT_EQ(by_count.push(msg(1)), 0u);
  EXPECT_EQ(by_count.push(msg(2)), 0u);
  EXPECT_EQ(by_count.push(msg(3)), 1u);
  EXPECT_EQ(by_count.pop()->size(), 2u);

  detail::SendQueue by_bytes(100, 10);
  by_bytes.push(msg(4));
  by_bytes.push(msg(4));
  EXPECT_EQ(by_bytes.push(msg(4)), 1u);
  EXPECT_EQ(by_bytes.bytes(), 8u);
  EXPECT_EQ(by_bytes.push(msg(50)), 2u);  // one message always fits, however large
  EXPECT_EQ(by_bytes.size(), 1u);
  EXPECT_EQ(by_bytes.pop()->size(), 50u);
  EXPECT_EQ(by_bytes.pop(), nullptr);
  EXPECT_EQ(by_bytes.bytes(), 0u);
}

// ---- members on loopback
// ---------------------------------------------------------------------------

const TopicId kTopic = [] {
  TopicId t{};
  t.fill(0x42);
  return t;
}();

Bytes bytes(std::string_view s) { return Bytes(s.begin(), s.end()); }
std::string text(const Bytes& b) { return std::string(b.begin(), b.end()); }

// One member: an endpoint found through the shared address book, its router and gossip layer.
struct Member {
  NodeKey key = NodeKey::generate();
  unsigned short port = 0;
  std::shared_ptr<Endpoint> endpoint;
  std::unique_ptr<Router> router;
  std::shared_ptr<Gossip> gossip;
  GossipSubscription sub;
  std::vector<GossipEvent> seen;  // what `next` gave so far

  const NodeId& id() const { return key.id(); }
};

GossipSettings quick_settings(std::size_t room = 4096) { return GossipSettings{room, 200ms}; }

void start(Member& m, asio::any_io_executor ex, const std::shared_ptr<AddressBook>& book,
           GossipSettings settings = quick_settings()) {
  auto ep = Endpoint::bind(ex, EndpointConfig{m.key, loopback(m.port), {}, book, {}, {}, nullptr});
  ASSERT_TRUE(ep) << ep.error().message;
  m.endpoint = *ep;
  m.port = m.endpoint->local_addr().port();
  book->set(NodeAddr{m.id(), {m.endpoint->local_addr()}, {}});
  m.gossip = Gossip::create(m.endpoint, settings);
  m.router = std::make_unique<Router>(m.endpoint);
  m.router->add(std::string(kAlpnGossip), m.gossip);
  m.router->spawn();
}

void subscribe(Member& m, std::vector<NodeId> first) {
  auto sub = m.gossip->subscribe(kTopic, std::move(first));
  ASSERT_TRUE(sub) << sub.error().message;
  m.sub = *sub;
}

std::size_t count_received(const Member& m, const NodeId& from, std::string_view content) {
  std::size_t n = 0;
  for (const auto& e : m.seen)
    if (auto* r = std::get_if<ev::Received>(&e);
        r && r->delivered_by == from && text(r->content) == content)
      ++n;
  return n;
}
template <class E>
std::size_t count_neighbour(const Member& m, const NodeId& peer) {
  std::size_t n = 0;
  for (const auto& e : m.seen)
    if (auto* x = std::get_if<E>(&e); x && x->peer == peer) ++n;
  return n;
}

// Reads the member's events until `done` holds; false when `limit` passed first.
Task<bool> read_until(Member& m, std::function<bool(const Member&)> done,
                      std::chrono::seconds limit = 40s) {
  using namespace asio::experimental::awaitable_operators;
  auto loop = [](Member& mm, std::function<bool(const Member&)> d) -> Task<bool> {
    while (!d(mm)) {
      auto e = co_await mm.sub.receiver->next();
      if (!e) co_return false;
      mm.seen.push_back(std::move(*e));
    }
    co_return true;
  };
  auto r = co_await (loop(m, done) || sleep_for(limit));
  co_return r.index() == 0 && std::get<0>(r);
}

// Three members dial each other at once; each broadcast reaches each other member exactly once,
// from its author; a member that goes away is reported down and, back on its address, is redialled
// by the others although it names no first peers itself.
TEST(Gossip, ThreeMembersMeetBroadcastOnceAndRedialOneThatCameBack) {
  run_async(
      []() -> Task<void> {
        auto ex = co_await asio::this_coro::executor;
        auto book = std::make_shared<AddressBook>();
        std::array<Member, 3> ms;
        for (auto& m : ms) start(m, ex, book);
        for (auto& m : ms) {
          std::vector<NodeId> others;
          for (auto& o : ms)
            if (&o != &m) others.push_back(o.id());
          others.push_back(m.id());  // its own id is ignored
          subscribe(m, others);
        }
        for (auto& m : ms)
          CO_ASSERT_TRUE(co_await read_until(m, [&](const Member& x) {
            for (auto& o : ms)
              if (&o != &x && count_neighbour<ev::NeighbourUp>(x, o.id()) == 0) return false;
            return true;
          }));

        for (auto& m : ms)
          EXPECT_TRUE(co_await m.sub.sender->broadcast(bytes("one " + m.id().short_text())));
        for (auto& m : ms)
          EXPECT_TRUE(co_await m.sub.sender->broadcast(bytes("two " + m.id().short_text())));
        // A link carries frames in order: once "two" arrived from every author, a doubled "one"
        // would have shown.
        for (auto& m : ms) {
          CO_ASSERT_TRUE(co_await read_until(m, [&](const Member& x) {
            for (auto& o : ms)
              if (&o != &x && count_received(x, o.id(), "two " + o.id().short_text()) == 0)
                return false;
            return true;
          }));
          for (auto& o : ms) {
            if (&o == &m) continue;
            EXPECT_EQ(count_received(m, o.id(), "one " + o.id().short_text()), 1u);
            EXPECT_EQ(count_received(m, o.id(), "two " + o.id().short_text()), 1u);
            EXPECT_EQ(count_neighbour<ev::NeighbourUp>(m, o.id()), 1u);
            EXPECT_EQ(count_neighbour<ev::NeighbourDown>(m, o.id()), 0u);
          }
          EXPECT_EQ(count_received(m, m.id(), "one " + m.id().short_text()), 0u);  // not to itself
        }

        // The third goes away: its reader ends, the others see it down.
        auto& [a, b, c] = ms;
        co_await c.router->shutdown();
        EXPECT_FALSE(co_await c.sub.receiver->next());
        EXPECT_FALSE(co_await c.sub.sender->broadcast(bytes("late")));
        for (auto* m : {&a, &b})
          CO_ASSERT_TRUE(co_await read_until(*m, [&](const Member& x) {
            return count_neighbour<ev::NeighbourDown>(x, c.id()) == 1;
          }));

        // It comes back on the same address and key, knowing nobody: the others dial it.
        c.seen.clear();
        c.sub = {};
        start(c, ex, book);
        subscribe(c, {});
        for (auto* m : {&a, &b})
          CO_ASSERT_TRUE(co_await read_until(*m, [&](const Member& x) {
            return count_neighbour<ev::NeighbourUp>(x, c.id()) == 2;
          }));
        EXPECT_TRUE(co_await a.sub.sender->broadcast(bytes("welcome back")));
        CO_ASSERT_TRUE(co_await read_until(
            c, [&](const Member& x) { return count_received(x, a.id(), "welcome back") == 1; }));
        EXPECT_EQ(count_neighbour<ev::NeighbourUp>(c, a.id()), 1u);

        for (auto& m : ms) co_await m.router->shutdown();
      },
      120s);
}

// A slow reader hears how many messages it missed, and keeps the newest.
TEST(Gossip, ASlowReaderIsToldItLagged) {
  run_async([]() -> Task<void> {
    auto ex = co_await asio::this_coro::executor;
    auto book = std::make_shared<AddressBook>();
    Member a, b;
    start(a, ex, book);
    start(b, ex, book, quick_settings(4));
    subscribe(a, {});
    subscribe(b, {});
    a.sub.sender->join_peers({b.id()});  // a learns of b later; b learns of a when it dials in
    CO_ASSERT_TRUE(co_await read_until(
        a, [&](const Member& x) { return count_neighbour<ev::NeighbourUp>(x, b.id()) == 1; }));
    constexpr int kSent = 40;
    for (int i = 0; i < kSent; ++i)
      EXPECT_TRUE(co_await a.sub.sender->broadcast(bytes("m" + std::to_string(i))));
    co_await sleep_for(2s);  // b reads nothing meanwhile
    std::size_t skipped = 0;
    CO_ASSERT_TRUE(co_await read_until(b, [&](const Member& x) {
      skipped = 0;
      for (auto& e : x.seen)
        if (auto* l = std::get_if<ev::Lagged>(&e)) skipped += l->skipped;
      return count_received(x, a.id(), "m" + std::to_string(kSent - 1)) == 1;
    }));
    std::size_t received = 0;
    for (auto& e : b.seen) received += std::holds_alternative<ev::Received>(e) ? 1 : 0;
    EXPECT_GT(skipped, 0u);
    EXPECT_EQ(received + skipped, static_cast<std::size_t>(kSent))
        << "each message is read or counted";
    EXPECT_EQ(count_neighbour<ev::NeighbourUp>(b, a.id()),
              1u);  // neighbour news is not dropped for messages
    co_await a.router->shutdown();
    co_await b.router->shutdown();
  });
}

// A raw peer that speaks the protocol badly: the link it opens ends with a code.
TEST(Gossip, BadLinksAreClosedWithACode) {
  struct Case {
    const char* name;
    bool known_topic;
    std::uint32_t frame_size;
    std::uint64_t code;
  };
  const Case cases[] = {
      {"unknown topic", false, 0, kCloseGossipUnknownTopic},
      {"frame over the limit", true, static_cast<std::uint32_t>(kMaxGossipMessage + 1),
       kCloseGossipTooLarge},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    run_async([&c]() -> Task<void> {
      auto ex = co_await asio::this_coro::executor;
      auto book = std::make_shared<AddressBook>();
      Member a;
      start(a, ex, book);
      subscribe(a, {});
      auto raw = must_bind(ex, {});
      auto conn = co_await raw->connect(direct(*a.endpoint), std::string(kAlpnGossip));
      CO_ASSERT_TRUE(conn);
      auto stream = co_await conn->open_stream();
      CO_ASSERT_TRUE(stream);
      TopicId topic = kTopic;
      if (!c.known_topic) topic[0] ^= 1;
      EXPECT_TRUE(co_await stream->write(topic));
      if (c.known_topic) {
        CO_ASSERT_TRUE(co_await read_until(a, [&](const Member& x) {
          return count_neighbour<ev::NeighbourUp>(x, raw->id()) == 1;
        }));
        std::array<std::uint8_t, 4> head;
        boost::endian::store_little_u32(head.data(), c.frame_size);
        EXPECT_TRUE(co_await stream->write(head));
      }
      co_await conn->wait_closed();
      auto info = conn->close_info();
      CO_ASSERT_TRUE(info);
      EXPECT_TRUE(info->by_peer);
      EXPECT_EQ(info->code, c.code) << info->text();
      if (c.known_topic) {
        EXPECT_TRUE(co_await read_until(a, [&](const Member& x) {
          return count_neighbour<ev::NeighbourDown>(x, raw->id()) == 1;
        }));
      }
      raw->close();
      co_await a.router->shutdown();
    });
  }
}

TEST(Gossip, RefusesOversizeBroadcastsAndDoubleSubscriptions) {
  run_async([]() -> Task<void> {
    auto ex = co_await asio::this_coro::executor;
    auto book = std::make_shared<AddressBook>();
    Member a;
    start(a, ex, book);
    subscribe(a, {});
    auto big = co_await a.sub.sender->broadcast(Bytes(kMaxGossipMessage + 1));
    CO_ASSERT_TRUE(!big);
    EXPECT_EQ(big.error().kind, ErrorKind::TooLarge);
    EXPECT_EQ(big.error().message,
              "a gossip message of 1048577 bytes is over the limit of 1048576 bytes");
    EXPECT_TRUE(
        co_await a.sub.sender->broadcast(Bytes(kMaxGossipMessage)));  // no neighbour is no error
    EXPECT_FALSE(a.gossip->subscribe(kTopic, {}));
    co_await a.router->shutdown();
    EXPECT_FALSE(a.gossip->subscribe(kTopic, {}));
  });
}

// A reader waiting for the next event hears the end when the layer shuts down, and a dial under
// way does not hold the shutdown up.
TEST(Gossip, ShutdownEndsAWaitingReader) {
  run_async([]() -> Task<void> {
    auto ex = co_await asio::this_coro::executor;
    auto book = std::make_shared<AddressBook>();
    Member a;
    start(a, ex, book);
    // A peer whose address nobody answers at: its dial is under way when the layer stops.
    auto gone = must_bind(ex, {});
    book->set(direct(*gone));
    gone->close();
    subscribe(a, {gone->id()});
    bool ended = false;
    TaskGroup reader(ex);
    reader.spawn([](GossipReceiver& r, bool& done) -> Task<void> {
      auto e = co_await r.next();
      EXPECT_FALSE(e);
      done = true;
    }(*a.sub.receiver, ended));
    co_await sleep_for(300ms);
    const auto stopping = std::chrono::steady_clock::now();
    co_await a.router->shutdown();
    co_await reader.wait();
    EXPECT_TRUE(ended);
    // A dial gives up after 10 s on its own; the shutdown must not wait for that.
    EXPECT_LT(std::chrono::steady_clock::now() - stopping, 8s);
  });
}

// A reader on another executor (the service's, reading the members' topic of the endpoint's)
// stops waiting just as its wait ended on the topic's executor: the cancellation and the end pass
// each other, and the reader's side of the wait is gone before the topic's executor runs again.
// Both executors are driven step by step, so that the order is made exactly.
TEST(Gossip, AReaderThatStopsWaitingJustAsItsEventCameLeavesNothingThatReachesBack) {
  asio::io_context caller, loop;
  auto caller_work = asio::make_work_guard(caller);
  auto loop_work = asio::make_work_guard(loop);
  auto settle = [&] {
    while (caller.poll() + loop.poll() > 0) {}
  };
  auto book = std::make_shared<AddressBook>();
  Member a;
  start(a, loop.get_executor(), book);
  subscribe(a, {});
  settle();
  auto cancel = std::make_unique<asio::cancellation_signal>();
  bool ended = false;
  asio::co_spawn(
      caller, a.sub.receiver->next(),
      asio::bind_cancellation_slot(
          cancel->slot(), [&](std::exception_ptr, std::optional<GossipEvent>) { ended = true; }));
  settle();  // the reader waits on the topic's executor
  ASSERT_FALSE(ended);
  asio::post(caller, [&] { cancel->emit(asio::cancellation_type::terminal); });
  // The layer shuts down on the topic's executor: the wait ends there, and its end is handed to
  // the reader after the cancellation.
  asio::co_spawn(loop, a.gossip->shutdown(), asio::detached);
  loop.poll();
  caller.poll();  // the cancellation, then the end: the wait has ended
  EXPECT_TRUE(ended);
  cancel.reset();
  settle();  // what the cancellation left for the topic's executor touches nothing of the wait
  EXPECT_TRUE(ended);
  asio::co_spawn(loop, a.router->shutdown(), asio::detached);
  settle();
}

}  // namespace
}  // namespace tavrin::network

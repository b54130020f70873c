// Ring links over real QUIC on loopback: the acceptor and its frame readers, copy confirmations,
// the mirror link, and the head's router.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/udp.hpp>
#include <cstring>
#include <map>
#include <optional>

#include "harness.hpp"
#include "tavrin/network/identity.hpp"
#include "tavrin/ring/acceptor.hpp"
#include "tavrin/ring/links.hpp"
#include "tavrin/ring/take_over.hpp"

using namespace tavrin::ring;
using namespace tavrin::ring::testing;
namespace network = tavrin::network;
using tavrin::NodeId;

namespace {

WindowSpec window(std::uint32_t first, std::uint32_t end, std::uint32_t layers = 80,
                  std::uint32_t hidden = 8) {
  WindowSpec w;
  w.window.begin = first;
  w.window.end = end;
  w.layer_count = layers;
  w.hidden_size = hidden;
  return w;
}

RingContextPtr context_with(std::vector<WindowSpec> windows) {
  auto c = std::make_shared<RingContext>();
  c->windows = std::move(windows);
  c->hidden_size = 8;
  c->max_tokens = 32;
  c->wire = DType::F32;
  c->work = std::make_shared<WorkAccounting>();
  return c;
}

HiddenFrameHeader frame(std::uint16_t flags, std::uint64_t request, std::uint32_t position,
                        std::uint16_t rows, std::uint16_t width = 8) {
  auto h = tavrin::protocol::new_frame_header(DType::F32, flags, request, 0, position, rows, width);
  EXPECT_TRUE(h);
  return *h;
}

tavrin::Bytes payload_of(const HiddenFrameHeader& h, std::uint8_t fill = 1) {
  return tavrin::Bytes(h.payload_len, fill);
}

// A receiving node: its endpoint, connection queue and acceptor, and the frame queue they fill.
struct Receiving {
  std::shared_ptr<network::Endpoint> endpoint;
  RingContextPtr context;
  FrameQueueReceiver frames;

  Receiving(asio::any_io_executor ex, std::vector<WindowSpec> windows, std::vector<NodeId> prev)
      : Receiving(ex, must_bind(ex), std::move(windows), std::move(prev)) {}
  Receiving(asio::any_io_executor ex, std::shared_ptr<network::Endpoint> bound,
            std::vector<WindowSpec> windows, std::vector<NodeId> prev)
      : endpoint(std::move(bound)), context(context_with(std::move(windows))) {
    auto q = make_connection_queue(ex);
    auto ch = make_frame_queue(ex);
    frames = std::move(ch.receiver);
    asio::co_spawn(ex, accept_ring_connections(endpoint, std::move(q.sender)), asio::detached);
    asio::co_spawn(ex, accept_sessions(q.queue, std::move(prev), context, std::move(ch.sender)),
                   asio::detached);
  }
  Task<LinkEvent> next_event() {
    auto e = co_await frames.receive_for(std::chrono::seconds(8));
    EXPECT_TRUE(e) << "no frame queue item in time";
    if (!e) throw std::runtime_error("no event");
    co_return std::move(*e);
  }
};

}  // namespace

// Frames reach the queue with their window (matched by the link's layer, not its order), copies
// are confirmed with the position after their rows, received tokens are counted except for copies
// and control frames, a frame of a wrong width ends only its own link, and a clean close is a
// clean departure.
TEST(RingLinks, FrameReadersDeliverConfirmAndDepart) {
  run_async([]() -> Task<void> {
    auto ex = co_await asio::this_coro::executor;
    auto sender = must_bind(ex);
    Receiving node(ex, {window(20, 40), window(60, 80)}, {sender->id()});

    auto conn = co_await network::connect_link(*sender, {}, address_of(*node.endpoint));
    EXPECT_TRUE(conn);
    auto l60 = co_await network::open_link(*conn, 60);
    auto l20 = co_await network::open_link(*conn, 20);
    EXPECT_TRUE(l60 && l20);

    auto h1 = frame(0, 7, 0, 2);
    EXPECT_TRUE(co_await write_ring_frame(*l60, h1, payload_of(h1)));
    auto e1 = co_await node.next_event();
    auto& f1 = std::get<ReceivedFrame>(e1);
    EXPECT_EQ(f1.window, 1u);
    EXPECT_EQ(f1.session, 1u);
    EXPECT_EQ(f1.peer, sender->id());
    EXPECT_EQ(f1.header, h1);
    EXPECT_EQ(f1.payload, payload_of(h1));

    auto copy = frame(kCopy, 9, 32, 5);
    EXPECT_TRUE(co_await write_ring_frame(*l20, copy, payload_of(copy, 2)));
    auto control = frame(kControl, 9, 3, 1);
    EXPECT_TRUE(co_await write_ring_frame(*l20, control, payload_of(control)));
    auto e2 = co_await node.next_event();
    EXPECT_EQ(std::get<ReceivedFrame>(e2).window, 0u);
    EXPECT_EQ(std::get<ReceivedFrame>(e2).header, copy);
    auto confirmations = co_await conn->accept_stream();
    EXPECT_TRUE(confirmations);
    std::array<std::uint8_t, 12> raw{};
    EXPECT_TRUE(co_await confirmations->read_exact(raw));
    EXPECT_EQ(CopyConfirmation::decode(raw), (CopyConfirmation{9, 37}));
    (void)co_await node.next_event();  // the control frame

    EXPECT_EQ(node.context->work->open_counts(7)->tokens_received, 2u);
    EXPECT_FALSE(node.context->work->open_counts(9));

    // A frame of another width ends the reader of layer 20; layer 60 still delivers.
    auto wide = frame(0, 7, 2, 1, 12);
    EXPECT_TRUE(co_await write_ring_frame(*l20, wide, payload_of(wide)));
    auto h3 = frame(kToOutputHead, 7, 2, 1);
    EXPECT_TRUE(co_await write_ring_frame(*l60, h3, payload_of(h3)));
    auto e3 = co_await node.next_event();
    EXPECT_EQ(std::get<ReceivedFrame>(e3).header, h3);

    conn->close(0, "session over");
    auto e4 = co_await node.next_event();
    auto& d = std::get<Departure>(e4);
    EXPECT_EQ(d.session, 1u);
    EXPECT_TRUE(d.clean);
    sender->close();
    node.endpoint->close();
  });
}

// A stranger is refused without using up a session number; a link for a layer the node does not
// hold ends the attempt, and the readers it had started still report the session's end.
TEST(RingLinks, AcceptorRefusesStrangersAndUnknownLayers) {
  ::testing::internal::CaptureStderr();
  run_async([]() -> Task<void> {
    auto ex = co_await asio::this_coro::executor;
    auto stranger = must_bind(ex);
    auto sender = must_bind(ex);
    Receiving node(ex, {window(20, 40), window(60, 80)}, {sender->id()});

    auto refused = co_await network::connect_link(*stranger, {}, address_of(*node.endpoint));
    EXPECT_TRUE(refused);
    co_await refused->wait_closed();
    auto info = refused->close_info();
    EXPECT_TRUE(info && info->code == 1 && info->reason == "not the previous node");

    auto conn = co_await network::connect_link(*sender, {}, address_of(*node.endpoint));
    EXPECT_TRUE(conn);
    auto l60 = co_await network::open_link(*conn, 60);
    auto l50 = co_await network::open_link(*conn, 50);
    EXPECT_TRUE(l60 && l50);
    auto h = frame(0, 3, 0, 1);
    EXPECT_TRUE(co_await write_ring_frame(*l60, h, payload_of(h)));
    auto e1 = co_await node.next_event();
    EXPECT_EQ(std::get<ReceivedFrame>(e1).session, 1u);
    conn->close(3, "gone");
    auto e2 = co_await node.next_event();
    EXPECT_EQ(std::get<Departure>(e2).session, 1u);
    EXPECT_FALSE(std::get<Departure>(e2).clean);
    sender->close();
    stranger->close();
    node.endpoint->close();
  });
  const auto err = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("tavrin: refused a connection from "), std::string::npos) << err;
  EXPECT_NE(err.find("tavrin: a session did not open (the previous node feeds layer 50, which this "
                     "node does not hold)"),
            std::string::npos)
      << err;
}

// A previous node that opens fewer links than the node expects does not hold up its next
// session: that one starts and delivers while the first waits, and the first is closed once its
// setup time is up.
TEST(RingLinks, AStalledLinkSetupDoesNotHoldUpTheNextSession) {
  ::testing::internal::CaptureStderr();
  run_async([]() -> Task<void> {
    auto ex = co_await asio::this_coro::executor;
    auto sender = must_bind(ex);
    Receiving node(ex, {window(20, 40), window(60, 80)}, {sender->id()});

    auto stalled = co_await network::connect_link(*sender, {}, address_of(*node.endpoint));
    CO_ASSERT_TRUE(stalled);
    auto only = co_await network::open_link(*stalled, 60);  // the link for layer 20 never comes
    CO_ASSERT_TRUE(only);
    auto h0 = frame(0, 4, 0, 1);
    EXPECT_TRUE(co_await write_ring_frame(*only, h0, payload_of(h0)));

    auto next = co_await network::connect_link(*sender, {}, address_of(*node.endpoint));
    CO_ASSERT_TRUE(next);
    auto l20 = co_await network::open_link(*next, 20);
    auto l60 = co_await network::open_link(*next, 60);
    CO_ASSERT_TRUE(l20 && l60);
    auto h = frame(0, 5, 0, 1);
    EXPECT_TRUE(co_await write_ring_frame(*l20, h, payload_of(h)));
    // Both sessions deliver (the stalled one through the link it did open), in either order.
    std::map<std::uint64_t, HiddenFrameHeader> by_session;
    for (int i = 0; i < 2; ++i) {
      auto e = co_await node.next_event();
      const auto& f = std::get<ReceivedFrame>(e);
      by_session[f.session] = f.header;
    }
    EXPECT_EQ(by_session[1], h0);
    EXPECT_EQ(by_session[2], h);
    EXPECT_FALSE(stalled->is_closed());

    co_await stalled->wait_closed();
    auto info = stalled->close_info();
    EXPECT_TRUE(info && info->code == 1 && info->reason == kLinkSetupLate);
    auto departed = co_await node.next_event();
    EXPECT_EQ(std::get<Departure>(departed).session, 1u);
    EXPECT_FALSE(std::get<Departure>(departed).clean);
    EXPECT_TRUE(co_await write_ring_frame(*l60, h, payload_of(h)));  // the next session lives on
    EXPECT_EQ(std::get<ReceivedFrame>(co_await node.next_event()).session, 2u);
    next->close(0, "done");
    sender->close();
    node.endpoint->close();
  });
  const auto err = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(
      err.find("tavrin: a session did not open (the links did not open in time within 5000 ms)"),
      std::string::npos)
      << err;
}

// The mirror link: copies reach the replica and are confirmed; a wait for a confirmation that
// never comes drops the replica after 2 s, and later copies and waits return at once.
TEST(RingLinks, ReplicaConfirmsCopiesOrIsDropped) {
  ::testing::internal::CaptureStderr();
  run_async([]() -> Task<void> {
    auto ex = co_await asio::this_coro::executor;
    auto live = must_bind(ex);
    std::vector<WindowSpec> windows{window(20, 40), window(60, 80)};
    Receiving replica(ex, windows, {live->id()});
    RingPeers peers;
    peers.replica = address_of(*replica.endpoint);

    auto mirror = co_await open_replica_links(*live, peers, windows);
    EXPECT_EQ(mirror.streams.size(), 2u);
    EXPECT_TRUE(mirror.confirmations);
    auto copy = frame(kCopy, 11, 4, 3);
    co_await send_to_replica(mirror.streams, 60, copy, payload_of(copy));
    co_await send_to_replica(mirror.streams, 45, copy,
                             payload_of(copy));  // no such stream: skipped
    co_await await_copy_confirmation(mirror, 11, 7);
    EXPECT_EQ(mirror.streams.size(), 2u);
    EXPECT_EQ(std::get<ReceivedFrame>(co_await replica.next_event()).window, 1u);

    const auto start = Clock::now();
    co_await await_copy_confirmation(mirror, 11, 8);  // beyond what was copied
    EXPECT_GE(Clock::now() - start, std::chrono::milliseconds(1900));
    EXPECT_TRUE(mirror.streams.empty());
    EXPECT_FALSE(mirror.confirmations);
    co_await send_to_replica(mirror.streams, 60, copy, payload_of(copy));
    co_await await_copy_confirmation(mirror, 11, 100);
    live->close();
    replica.endpoint->close();
  });
  const auto err = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("tavrin: mirroring 2 window(s) to the replica"), std::string::npos) << err;
  EXPECT_NE(err.find("tavrin: the replica did not confirm a copy in time and was dropped"),
            std::string::npos)
      << err;
}

// Forward streams go to the end layer of every window but the output head's.
// A question's dial to a next node whose process is gone (its port refuses) ends, so that the
// asker can ask again once the ring is placed without it.
TEST(RingLinks, AQuestionGivesUpOnANextNodeThatIsGone) {
  run_async([]() -> Task<void> {
    auto ex = co_await asio::this_coro::executor;
    auto self = must_bind(ex);
    RingPeers peers;
    {
      auto gone = must_bind(ex);
      peers.next = address_of(*gone);
      gone->close();
    }
    std::vector<WindowSpec> mine{window(0, 40, 80)};
    auto link = co_await connect_next_node(*self, peers, mine, WhenNextGone::GiveUp);
    EXPECT_FALSE(link);
    if (!link) {
      EXPECT_EQ(link.error().message, kNextGone);
      EXPECT_EQ(link.error().kind, tavrin::ErrorKind::Unavailable);
    }
    self->close();
  });
}

// A question's dial to a next node that holds its port and answers nothing, as a paused process
// does, ends after the dial's limit, and so does one whose replica answers nothing either; a ring
// session's own dial waits on.
TEST(RingLinks, AQuestionGivesUpOnANextNodeThatDoesNotAnswer) {
  run_async([]() -> Task<void> {
    auto ex = co_await asio::this_coro::executor;
    auto self = must_bind(ex);
    // Ports that are bound and never read.
    asio::ip::udp::socket silent(ex, {asio::ip::make_address("127.0.0.1"), 0});
    asio::ip::udp::socket silent_replica(ex, {asio::ip::make_address("127.0.0.1"), 0});
    const auto held = [](const asio::ip::udp::socket& s) {
      return network::PeerAddr{network::NodeKey::generate().id(), s.local_endpoint()};
    };
    std::vector<WindowSpec> mine{window(0, 40, 80)};
    for (const bool with_replica : {false, true}) {
      RingPeers peers;
      peers.next = held(silent);
      if (with_replica) peers.next_replica = held(silent_replica);
      const auto start = Clock::now();
      auto link = co_await connect_next_node(*self, peers, mine, WhenNextGone::GiveUp);
      const auto took = Clock::now() - start;
      EXPECT_FALSE(link) << with_replica;
      if (!link) {
        EXPECT_EQ(link.error().message, kNextSilent) << with_replica;
        EXPECT_EQ(link.error().kind, tavrin::ErrorKind::Unavailable);
      }
      EXPECT_LT(took, std::chrono::seconds(with_replica ? 20 : 10)) << with_replica;
    }
    RingPeers waiting;
    waiting.next = held(silent);
    using namespace asio::experimental::awaitable_operators;
    auto raced = co_await (connect_next_node(*self, waiting, mine, WhenNextGone::Wait) ||
                           sleep_for(std::chrono::seconds(5)));
    EXPECT_EQ(raced.index(), 1u) << "a ring session's dial gave up";
    self->close();
  });
}

TEST(RingLinks, NextNodeStreamsAndSends) {
  run_async([]() -> Task<void> {
    auto ex = co_await asio::this_coro::executor;
    auto self = must_bind(ex);
    std::vector<WindowSpec> mine{window(20, 40, 80), window(60, 81, 80)};
    Receiving next(ex, {window(40, 60, 80)}, {self->id()});
    RingPeers peers;
    peers.next = address_of(*next.endpoint);
    auto ctx = context_with(mine);
    auto link = co_await connect_next_node(*self, peers, mine);
    EXPECT_TRUE(link);
    EXPECT_EQ(link->streams.size(), 1u);
    EXPECT_TRUE(link->streams.contains(40));
    auto h = frame(0, 5, 0, 2);
    EXPECT_TRUE(co_await send_to_next_node(*self, peers, *ctx, *link, h, payload_of(h), 40));
    EXPECT_EQ(ctx->work->open_counts(5)->tokens_sent, 2u);
    EXPECT_EQ(std::get<ReceivedFrame>(co_await next.next_event()).header, h);
    // A marker is not counted as sent; a layer without a stream ends the frame.
    EXPECT_TRUE(
        co_await send_to_next_node(*self, peers, *ctx, *link, cache_lost_marker(h), {}, 40));
    auto marker = std::get<ReceivedFrame>(co_await next.next_event());
    EXPECT_EQ(marker.header.flags, kCacheLost);
    EXPECT_TRUE(marker.payload.empty());
    EXPECT_EQ(ctx->work->open_counts(5)->tokens_sent, 2u);
    auto gone = co_await send_to_next_node(*self, peers, *ctx, *link, h, payload_of(h), 99);
    EXPECT_EQ(gone.error().message, kNoStandIn);
    EXPECT_EQ(gone.error().kind, tavrin::ErrorKind::Unavailable);
    self->close();
    next.endpoint->close();
  });
}

// A next device that answers before its ring runs closes each link as not ready: the node dials
// it again and links once the ring runs there.
TEST(RingLinks, ANextDeviceWhoseRingIsNotReadyIsDialledAgain) {
  ::testing::internal::CaptureStderr();
  run_async([]() -> Task<void> {
    auto ex = co_await asio::this_coro::executor;
    auto self = must_bind(ex);
    auto device = must_bind(ex);
    std::vector<WindowSpec> mine{window(0, 40, 80)};
    std::optional<Receiving> next;
    asio::co_spawn(
        ex,
        [&]() -> Task<void> {
          for (int i = 0; i < 2; ++i) {
            auto conn = co_await device->accept();
            if (!conn) co_return;
            conn->close(kCloseNotReady, "no ring runs here");
          }
          next.emplace(ex, device, std::vector<WindowSpec>{window(40, 81, 80)},
                       std::vector<NodeId>{self->id()});
        },
        asio::detached);
    RingPeers peers;
    peers.next = address_of(*device);
    auto ctx = context_with(mine);
    auto link = co_await connect_next_node(*self, peers, mine);
    if (!link || !next) {
      ADD_FAILURE() << (link ? "the device's ring did not start" : link.error().message);
      co_return;
    }
    auto h = frame(0, 5, 0, 2);
    EXPECT_TRUE(co_await send_to_next_node(*self, peers, *ctx, *link, h, payload_of(h), 40));
    EXPECT_EQ(std::get<ReceivedFrame>(co_await next->next_event()).header, h);
    self->close();
    device->close();
  });
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("tavrin: waiting for the next node to run its ring"), std::string::npos)
      << err;
}

// A question's dial to a next node that has just closed a link as not ready: the node is alive and
// its ring starting, so a dial that fails meanwhile (its port held, nothing answering yet) is made
// again until the ring runs there; a port that refuses still ends the question at once, and once
// the not-ready wait has passed a silent node ends it as any silent one does.
TEST(RingLinks, AQuestionWaitsForANextNodeThatSaidItsRingIsStarting) {
  run_async(
      []() -> Task<void> {
        auto ex = co_await asio::this_coro::executor;
        auto self = must_bind(ex);
        std::vector<WindowSpec> mine{window(0, 40, 80)};
        auto key = network::NodeKey::generate();
        const auto id = key.id();
        // The port is held and silent for 3 s, then the device's ring runs on it.
        std::optional<asio::ip::udp::socket> silent;
        silent.emplace(ex, asio::ip::udp::endpoint{asio::ip::make_address("127.0.0.1"), 0});
        const auto port = silent->local_endpoint().port();
        std::optional<Receiving> next;
        asio::co_spawn(
            ex,
            [&]() -> Task<void> {
              co_await sleep_for(std::chrono::seconds(3));
              silent.reset();
              next.emplace(ex, must_bind(ex, key, port),
                           std::vector<WindowSpec>{window(40, 81, 80)},
                           std::vector<NodeId>{self->id()});
            },
            asio::detached);
        RingPeers peers;
        peers.next = network::PeerAddr{id, {asio::ip::make_address("127.0.0.1"), port}};
        auto link =
            co_await connect_next_node(*self, peers, mine, WhenNextGone::GiveUp, Clock::now());
        if (!link || !next) {
          ADD_FAILURE() << (link ? "linked before the ring ran" : link.error().message);
          co_return;
        }
        auto ctx = context_with(mine);
        auto h = frame(0, 5, 0, 2);
        EXPECT_TRUE(co_await send_to_next_node(*self, peers, *ctx, *link, h, payload_of(h), 40));
        EXPECT_EQ(std::get<ReceivedFrame>(co_await next->next_event()).header, h);
        link->connection.close(0, "done");
        next->endpoint->close();

        // Its process gone: the port refuses.
        const auto start = Clock::now();
        auto gone =
            co_await connect_next_node(*self, peers, mine, WhenNextGone::GiveUp, Clock::now());
        EXPECT_FALSE(gone);
        if (!gone) EXPECT_EQ(gone.error().message, kNextGone);
        EXPECT_LT(Clock::now() - start, std::chrono::seconds(5));

        // Silent since a not-ready close longer ago than the wait.
        asio::ip::udp::socket held(ex, {asio::ip::make_address("127.0.0.1"), 0});
        peers.next.addr = held.local_endpoint();
        auto silent_long =
            co_await connect_next_node(*self, peers, mine, WhenNextGone::GiveUp,
                                       Clock::now() - kNotReadyWait - std::chrono::seconds(1));
        EXPECT_FALSE(silent_long);
        if (!silent_long) EXPECT_EQ(silent_long.error().message, kNextSilent);
        self->close();
      },
      std::chrono::seconds(40));
}

// The next node stops answering: the link goes over to the next node's replica, which gets the
// frame again flagged as resent and every later frame straight away; a replica that holds no link
// for the sending window ends the frame with its own text.
TEST(RingLinks, TheNextNodesReplicaTakesTheLinkOver) {
  ::testing::internal::CaptureStderr();
  run_async([]() -> Task<void> {
    auto ex = co_await asio::this_coro::executor;
    auto self = must_bind(ex);
    std::vector<WindowSpec> mine{window(20, 40, 80)};
    Receiving next(ex, {window(40, 60, 80)}, {self->id()});
    Receiving replica(ex, {window(40, 60, 80)}, {self->id()});
    RingPeers peers;
    peers.next = address_of(*next.endpoint);
    peers.next_replica = address_of(*replica.endpoint);
    auto ctx = context_with(mine);
    auto link = co_await connect_next_node(*self, peers, mine);
    EXPECT_TRUE(link);
    auto h = frame(kKeep, 5, 0, 2);
    EXPECT_TRUE(co_await send_to_next_node(*self, peers, *ctx, *link, h, payload_of(h), 40));
    EXPECT_EQ(std::get<ReceivedFrame>(co_await next.next_event()).header, h);

    next.endpoint->close();
    co_await sleep_for(std::chrono::milliseconds(200));
    auto h2 = frame(kKeep, 5, 2, 1);
    EXPECT_TRUE(co_await send_to_next_node(*self, peers, *ctx, *link, h2, payload_of(h2, 2), 40));
    EXPECT_EQ(link->takeovers, 1u);
    auto resent = std::get<ReceivedFrame>(co_await replica.next_event());
    EXPECT_EQ(resent.header.flags, kKeep | kResent);
    EXPECT_EQ(resent.header.position, 2u);
    EXPECT_EQ(resent.payload, payload_of(h2, 2));
    auto h3 = frame(0, 5, 3, 1);
    EXPECT_TRUE(co_await send_to_next_node(*self, peers, *ctx, *link, h3, payload_of(h3), 40));
    EXPECT_EQ(std::get<ReceivedFrame>(co_await replica.next_event()).header, h3);
    EXPECT_EQ(link->takeovers, 1u);
    // The frames delivered first time and the one resent in the take-over count, once each.
    EXPECT_EQ(ctx->work->open_counts(5)->tokens_sent, 4u);

    auto lost = co_await send_to_next_node(*self, peers, *ctx, *link, h3, payload_of(h3), 99);
    EXPECT_FALSE(lost);
    if (!lost) {
      EXPECT_EQ(lost.error().message, "the replica holds no link for this window");
    }
    EXPECT_EQ(link->takeovers, 2u);
    self->close();
    replica.endpoint->close();
  });
  const auto err = ::testing::internal::GetCapturedStderr();
  const std::string took_over = "tavrin: the replica of the next window took over";
  EXPECT_NE(err.find("tavrin: the next node stopped answering ("), std::string::npos) << err;
  const auto first = err.find(took_over);
  ASSERT_NE(first, std::string::npos) << err;
  const auto second = err.find(took_over, first + 1);
  ASSERT_NE(second, std::string::npos) << err;  // the send on layer 99 took over again
  EXPECT_EQ(err.find(took_over, second + 1), std::string::npos) << err;
}

// The head's router: frames to their routes, none dropped silently; only an unclean departure
// of a peer that has not come back since moves the departure watch.
TEST(RingLinks, HeadRouterRoutesFramesAndDepartures) {
  run_async([]() -> Task<void> {
    auto ex = co_await asio::this_coro::executor;
    auto frames = tavrin::make_channel<LinkEvent>(ex, kFrameQueueCapacity);
    auto route = tavrin::make_channel<RoutedFrame>(ex, 256);
    auto [watch_tx, watch] = tavrin::make_watch<std::optional<NodeId>>(ex, std::nullopt);
    auto departures =
        std::make_shared<tavrin::WatchSender<std::optional<NodeId>>>(std::move(watch_tx));
    tavrin::Sender<RoutedFrame> route_tx = route.sender;
    route.sender.reset();
    RouteLookup lookup =
        [route_tx](std::uint64_t id) -> std::optional<tavrin::Sender<RoutedFrame>> {
      if (id == 1) return route_tx;
      return std::nullopt;
    };
    asio::co_spawn(ex, route_head_frames(std::move(frames.receiver), lookup, departures),
                   asio::detached);
    lookup = nullptr;
    NodeId a, b;
    a.bytes[0] = 1;
    b.bytes[0] = 2;
    auto f = [&](std::uint64_t request, std::uint64_t session, NodeId peer) {
      return LinkEvent(ReceivedFrame{tavrin::Bytes{static_cast<std::uint8_t>(request)},
                                     frame(0, request, 0, 1),
                                     session,
                                     peer,
                                     2,
                                     {}});
    };
    co_await frames.sender.send(f(2, 1, a));  // no route: dropped
    co_await frames.sender.send(f(1, 1, a));
    auto got = co_await route.receiver.receive_for(std::chrono::seconds(2));
    EXPECT_TRUE(got);
    EXPECT_EQ(got->payload, tavrin::Bytes{1});
    EXPECT_EQ(got->window, 2u);

    const auto v0 = watch.version();
    {
      LinkEvent d(Departure{1, a, true});
      co_await frames.sender.send(std::move(d));
    }  // clean: ignored
    co_await frames.sender.send(f(1, 3, b));  // b is at session 3 already
    {
      LinkEvent d(Departure{2, b, false});
      co_await frames.sender.send(std::move(d));
    }  // late: ignored
    {
      LinkEvent d(Departure{1, a, false});
      co_await frames.sender.send(std::move(d));
    }
    EXPECT_TRUE(co_await watch.changed_since(v0));
    EXPECT_EQ(watch.value(), a);
    EXPECT_EQ(watch.version(), v0 + 1);
    EXPECT_TRUE(co_await route.receiver.receive_for(std::chrono::seconds(2)));
  });
}

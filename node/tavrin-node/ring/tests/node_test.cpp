// A ring node with a real engine on a fixture model, fed and read over real QUIC links on
// loopback: it runs its window on what it receives and passes the same rows on that the window
// gives when run directly; failures of its neighbour or its engine end only the session, a next
// node that goes with frames it did not pass on has them sent again to its replica, a frame that
// comes twice leaves the cache as if it came once, and a ring stopped from outside closes its
// links so that their answers end.
// kill() straight from the system: the test kills the node's engine mid-session.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <cmath>
#include <cstring>
#include <functional>
#include <map>
#include <tuple>

#include "harness.hpp"
#include "tavrin/protocol/f8.hpp"
#include "tavrin/ring/acceptor.hpp"
#include "tavrin/ring/context.hpp"
#include "tavrin/ring/session.hpp"

using namespace tavrin::ring;
using namespace tavrin::ring::testing;
namespace network = tavrin::network;
using tavrin::NodeId;
namespace eh = tavrin::engine_host;
using tavrin::Bytes;

namespace {

std::vector<float> floats_of(const Bytes& b, DType t, std::uint32_t hidden) {
  std::vector<float> out;
  if (t == DType::F8E4M3)
    return tavrin::protocol::decode_f8_rows(b, hidden).value_or(std::vector<float>{});
  if (t == DType::F32) {
    out.resize(b.size() / 4);
    std::memcpy(out.data(), b.data(), b.size());
    return out;
  }
  for (std::size_t i = 0; i + 1 < b.size(); i += 2) {
    const std::uint16_t h = static_cast<std::uint16_t>(b[i] | b[i + 1] << 8);
    if (t == DType::Bf16) {
      out.push_back(std::bit_cast<float>(static_cast<std::uint32_t>(h) << 16));
    } else {
      const float sign = (h & 0x8000u) ? -1.0f : 1.0f;
      const int exp = (h >> 10) & 0x1F, mant = h & 0x3FF;
      out.push_back(exp == 0 ? sign * std::ldexp(static_cast<float>(mant), -24)
                             : sign * std::ldexp(static_cast<float>(mant | 0x400), exp - 25));
    }
  }
  return out;
}

// Largest difference relative to the largest magnitude.
double relative_gap(const std::vector<float>& a, const std::vector<float>& b) {
  if (a.size() != b.size() || a.empty()) return 1e9;
  double gap = 0, top = 1e-9;
  for (std::size_t i = 0; i < a.size(); ++i) {
    gap = std::max(gap, static_cast<double>(std::fabs(a[i] - b[i])));
    top = std::max(top, static_cast<double>(std::fabs(b[i])));
  }
  return gap / top;
}

Task<std::optional<std::pair<HiddenFrameHeader, Bytes>>> read_frame(network::Stream& s) {
  std::array<std::uint8_t, 32> raw{};
  if (!co_await s.read_exact(raw)) co_return std::nullopt;
  auto h = tavrin::protocol::parse_frame_header(raw.data(), raw.size());
  EXPECT_TRUE(h);
  if (!h) co_return std::nullopt;
  Bytes payload(h->payload_len);
  if (!payload.empty() && !co_await s.read_exact(payload)) co_return std::nullopt;
  co_return std::make_pair(*h, std::move(payload));
}

// The node under test: windows 2:4 of the model, fed by `prev`, passing on to `next`.
struct Node {
  std::shared_ptr<network::Endpoint> endpoint;
  RingContextPtr context;
  tavrin::Sender<network::Connection> feed;
  // The node's loop, as the service runs it: dropping the group stops the ring from outside.
  std::optional<tavrin::TaskGroup> ring;

  Node(asio::any_io_executor ex, RingContextPtr ctx, NodeId prev, network::PeerAddr next)
      : Node(ex, std::move(ctx), prev, peers_of(next)) {}
  Node(asio::any_io_executor ex, RingContextPtr ctx, NodeId prev, RingPeers peers,
       const network::NodeKey& key = network::NodeKey::generate())
      : endpoint(must_bind(ex, key)), context(std::move(ctx)) {
    auto q = make_connection_queue(ex);
    feed = q.sender;
    asio::co_spawn(ex, accept_ring_connections(endpoint, std::move(q.sender)), asio::detached);
    NodeLoopSettings settings{q.queue, endpoint, std::move(peers), {prev}, context};
    ring.emplace(ex, on_ring_task_failure);
    ring->spawn(run_ring_session(std::move(settings)));
  }
  static RingPeers peers_of(network::PeerAddr next) {
    RingPeers peers;
    peers.next = next;
    return peers;
  }
  // Ends the node's loop: no more connections, the endpoint closed, the batcher released (its
  // queue lives on this executor).
  void stop() {
    feed.reset();
    endpoint->close();
    context->batcher.reset();
  }
};

// The next node, played by the test: takes the node's connection and its one link.
struct Next {
  explicit Next(std::shared_ptr<network::Endpoint> e) : endpoint(std::move(e)) {}
  std::shared_ptr<network::Endpoint> endpoint;
  network::Connection connection;
  std::optional<network::Stream> link;

  Task<void> take_link(std::uint32_t layer) {
    auto c = co_await endpoint->accept();
    EXPECT_TRUE(c);
    if (!c) co_return;
    connection = *c;
    auto s = co_await connection.accept_stream();
    EXPECT_TRUE(s);
    if (!s) co_return;
    EXPECT_EQ(co_await network::read_link_header(*s), layer);
    link.emplace(std::move(*s));
  }
};

// The rows that the model's first two layers give for these tokens, in the wire type.
Bytes first_rows(const RingContextPtr& ref, std::uint64_t request, std::int32_t position,
                 const std::vector<std::int32_t>& tokens, DType wire) {
  auto& h = ref->engine->unshared_handle();
  const auto out_type = wire == DType::F8E4M3 ? eh::DType::F32 : static_cast<eh::DType>(wire);
  auto r = eh::run(
      h, ref->windows[0].record,
      eh::EngineStep{std::span<const std::int32_t>(tokens), request, position, false, out_type});
  EXPECT_TRUE(r) << (r ? "" : r.error().display());
  Bytes rows(r->data, r->data + r->bytes);
  return encode_rows(wire, ref->hidden_size, std::move(rows));
}

// What windows 2:4 give for those rows, in the wire type.
Bytes second_rows(const RingContextPtr& ref, std::uint64_t request, std::int32_t position,
                  const Bytes& input, std::uint32_t tokens, DType wire) {
  auto& h = ref->engine->unshared_handle();
  Bytes in = input;
  DType in_type = wire;
  if (wire == DType::F8E4M3) {
    auto v = tavrin::protocol::decode_f8_rows(input, ref->hidden_size).value();
    in.resize(v.size() * 4);
    std::memcpy(in.data(), v.data(), in.size());
    in_type = DType::F32;
  }
  const auto out_type = wire == DType::F8E4M3 ? eh::DType::F32 : static_cast<eh::DType>(wire);
  auto r = eh::run(h, ref->windows[1].record,
                   eh::EngineStep{eh::HiddenInput{static_cast<eh::DType>(in_type), tokens, in},
                                  request, position, false, out_type});
  EXPECT_TRUE(r) << (r ? "" : r.error().display());
  Bytes rows(r->data, r->data + r->bytes);
  return encode_rows(wire, ref->hidden_size, std::move(rows));
}

}  // namespace

TEST(RingNode, RunsItsWindowAndPassesTheRowsOn) {
  for (DType wire : {DType::F32, DType::F16, DType::Bf16, DType::F8E4M3}) {
    SCOPED_TRACE(tavrin::protocol::dtype_name(wire));
    auto ref = start_context({{0, 2}, {2, 4}}, wire);
    auto ctx = start_context({{2, 4}}, wire);
    ASSERT_TRUE(ref && ctx);
    run_async([&]() -> Task<void> {
      auto ex = co_await asio::this_coro::executor;
      auto prev = must_bind(ex);
      Next next(must_bind(ex));
      Node node(ex, ctx, prev->id(), address_of(*next.endpoint));

      auto conn = co_await network::connect_link(*prev, {}, address_of(*node.endpoint));
      EXPECT_TRUE(conn);
      auto link = co_await network::open_link(*conn, 2);
      EXPECT_TRUE(link);

      // Two requests' prompts back to back, then one more step of the first.
      const std::vector<std::int32_t> p1 = std::vector<std::int32_t>{1, 5, 9, 13, 17, 21};
      const std::vector<std::int32_t> p2 = std::vector<std::int32_t>{2, 4, 6};
      const std::vector<std::int32_t> s1(1, 25);
      struct Sent {
        std::uint64_t request;
        std::uint32_t generated, position;
        std::vector<std::int32_t> tokens;
        std::uint16_t flags;
      };
      std::vector<Sent> sent;
      sent.push_back(Sent{101, 0, 0, p1, kKeep});
      sent.push_back(Sent{102, 0, 0, p2, 0});
      sent.push_back(Sent{101, 1, 6, s1, kKeep});
      std::vector<Bytes> inputs;
      for (const auto& s : sent) {
        inputs.push_back(
            first_rows(ref, s.request, static_cast<std::int32_t>(s.position), s.tokens, wire));
        auto h =
            hidden_frame_header(*ctx, s.request, s.generated, s.position, s.tokens.size(), false);
        EXPECT_TRUE(h);
        h->flags |= s.flags;
        EXPECT_TRUE(co_await write_ring_frame(*link, *h, inputs.back()));
      }
      co_await next.take_link(kLayers);
      EXPECT_TRUE(next.link);
      if (!next.link) co_return;
      for (std::size_t i = 0; i < sent.size(); ++i) {
        auto f = co_await read_frame(*next.link);
        EXPECT_TRUE(f);
        if (!f) co_return;
        const auto& s = sent[i];
        EXPECT_EQ(f->first.request_id, s.request);
        EXPECT_EQ(f->first.step, s.generated);
        EXPECT_EQ(f->first.position, s.position);
        EXPECT_EQ(f->first.token_count, s.tokens.size());
        EXPECT_EQ(f->first.dtype, wire);
        EXPECT_EQ(f->first.flags, kToOutputHead | s.flags);
        auto want = second_rows(ref, s.request, static_cast<std::int32_t>(s.position), inputs[i],
                                static_cast<std::uint32_t>(s.tokens.size()), wire);
        const double tolerance = wire == DType::F32 || wire == DType::F16 ? 1e-3 : 3e-2;
        EXPECT_LT(relative_gap(floats_of(f->second, wire, ctx->hidden_size),
                               floats_of(want, wire, ctx->hidden_size)),
                  tolerance)
            << "frame " << i;
      }
      EXPECT_EQ(ctx->work->open_counts(101)->layer_tokens, 2u * 7);
      EXPECT_EQ(ctx->work->open_counts(101)->tokens_received, 7u);
      EXPECT_EQ(ctx->work->open_counts(101)->tokens_sent, 7u);

      // A step of a conversation the node does not hold, not at position 0: a cache-lost marker.
      auto lost = hidden_frame_header(*ctx, 555, 1, 9, 1, false);
      EXPECT_TRUE(co_await write_ring_frame(
          *link, *lost, first_rows(ref, 555, 0, std::vector<std::int32_t>(1, 3), wire)));
      auto m = co_await read_frame(*next.link);
      EXPECT_TRUE(m && m->first.flags == (kCacheLost) && m->first.request_id == 555 &&
                  m->second.empty());

      // The session ends cleanly: the kept conversation stays, the other is forgotten.
      conn->close(0, "done");
      co_await next.connection.wait_closed();
      EXPECT_EQ(next.connection.close_info()->reason, "session over");
      for (int i = 0; i < 50 && ctx->kept_ids().empty(); ++i)
        co_await sleep_for(std::chrono::milliseconds(20));
      EXPECT_EQ(ctx->kept_ids(), std::vector<std::uint64_t>{101});
      EXPECT_TRUE(ctx->is_cached(101));
      EXPECT_FALSE(ctx->is_cached(102));
      EXPECT_FALSE(ctx->work->open_counts(101));  // closed when kept
      node.stop();
      next.endpoint->close();
      prev->close();
    });
  }
}

// The next node vanishes: the session's previous node is told at once and the loop takes the next
// session; the engine dies: the session stops with the engine's text, and nothing hangs.
TEST(RingNode, NeighbourOrEngineFailureEndsOnlyTheSession) {
  ::testing::internal::CaptureStderr();
  auto ref = start_context({{0, 2}}, DType::F16);
  auto ctx = start_context({{2, 4}}, DType::F16);
  ASSERT_TRUE(ref && ctx);
  const auto next_key = network::NodeKey::generate();
  run_async([&]() -> Task<void> {
    auto ex = co_await asio::this_coro::executor;
    auto prev = must_bind(ex);
    Next next(must_bind(ex, next_key));
    const auto next_port = next.endpoint->local_addr().port();
    Node node(ex, ctx, prev->id(), address_of(*next.endpoint));
    auto send = [&](network::Stream& link, std::uint64_t request, std::uint32_t position,
                    std::vector<std::int32_t> tokens) -> Task<bool> {
      auto h = hidden_frame_header(*ctx, request, 0, position, tokens.size(), false);
      co_return (
          co_await write_ring_frame(
              link, *h,
              first_rows(ref, request, static_cast<std::int32_t>(position), tokens, DType::F16)))
          .has_value();
    };

    auto conn = co_await network::connect_link(*prev, {}, address_of(*node.endpoint));
    auto link = co_await network::open_link(*conn, 2);
    std::vector<std::int32_t> prompt(3);
    prompt[0] = 1, prompt[1] = 2, prompt[2] = 3;
    EXPECT_TRUE(co_await send(*link, 7, 0, prompt));
    co_await next.take_link(kLayers);
    EXPECT_TRUE(co_await read_frame(*next.link));

    // The next node goes away: without a replica to stand in, the node closes the previous
    // node's link at once with the code and reason that end the answer there.
    next.endpoint->close();
    next.link.reset();
    co_await conn->wait_closed();
    EXPECT_EQ(conn->close_info()->code, kCloseRingBroken);
    EXPECT_EQ(conn->close_info()->reason, kNoStandIn);

    // It comes back at the same address; a new session of the previous node goes through (with a
    // new answer: the broken one's cache went with its session).
    Next again(must_bind(ex, next_key, next_port));
    EXPECT_TRUE(again.endpoint);
    auto conn2 = co_await network::connect_link(*prev, {}, address_of(*node.endpoint));
    auto link2 = co_await network::open_link(*conn2, 2);
    EXPECT_TRUE(co_await send(*link2, 8, 0, prompt));
    co_await again.take_link(kLayers);
    auto f = co_await read_frame(*again.link);
    EXPECT_TRUE(f && f->first.request_id == 8 && !(f->first.flags & kCacheLost));

    // The engine dies: the next frame fails its session at once, with the engine's text.
    ::kill(ctx->engine->unshared_handle().process().pid(), SIGKILL);
    co_await sleep_for(std::chrono::milliseconds(100));
    const auto start = Clock::now();
    EXPECT_TRUE(co_await send(*link2, 8, 3, std::vector<std::int32_t>(1, 6)));
    co_await again.connection.wait_closed();
    EXPECT_LT(Clock::now() - start, std::chrono::seconds(5));
    EXPECT_EQ(again.connection.close_info()->reason, "session over");
    node.stop();
    again.endpoint->close();
    prev->close();
  });
  const auto err = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("tavrin: session 2 stopped: engine process: "), std::string::npos) << err;
}

// The node's ring stopped from outside (a new plan replaces it) while an answer is beyond it: the
// links from the previous node are closed with the code and reason that end their answers there,
// the link that carried no frame yet too, and the next node sees the session end.
TEST(RingNode, AStoppedRingEndsTheAnswersOfItsPreviousNode) {
  auto ref = start_context({{0, 2}}, DType::F16);
  auto ctx = start_context({{2, 4}}, DType::F16);
  ASSERT_TRUE(ref && ctx);
  run_async([&]() -> Task<void> {
    auto ex = co_await asio::this_coro::executor;
    auto prev = must_bind(ex);
    Next next(must_bind(ex));
    Node node(ex, ctx, prev->id(), address_of(*next.endpoint));
    auto conn = co_await network::connect_link(*prev, {}, address_of(*node.endpoint));
    auto link = co_await network::open_link(*conn, 2);
    const std::vector<std::int32_t> prompt{1, 2, 3};
    auto h = hidden_frame_header(*ctx, 9, 0, 0, prompt.size(), false);
    EXPECT_TRUE(co_await write_ring_frame(*link, *h, first_rows(ref, 9, 0, prompt, DType::F16)));
    co_await next.take_link(kLayers);
    EXPECT_TRUE(co_await read_frame(*next.link));
    auto idle = co_await network::connect_link(*prev, {}, address_of(*node.endpoint));
    auto idle_link = co_await network::open_link(*idle, 2);
    EXPECT_TRUE(idle && idle_link);
    co_await sleep_for(std::chrono::milliseconds(200));

    node.ring.reset();
    auto closed_soon = [](network::Connection& c) -> Task<bool> {
      using namespace asio::experimental::awaitable_operators;
      auto raced = co_await (c.wait_closed() || sleep_for(std::chrono::seconds(5)));
      co_return raced.index() == 0;
    };
    for (auto* c : {&*conn, &*idle}) {
      EXPECT_TRUE(co_await closed_soon(*c));
      const auto info = c->close_info();
      EXPECT_TRUE(info && info->code == kCloseRingBroken && info->reason == kRingStopped)
          << (info ? info->reason : "still open");
    }
    EXPECT_TRUE(co_await closed_soon(next.connection));
    EXPECT_TRUE(next.connection.close_info() &&
                next.connection.close_info()->reason == "session over");
    node.stop();
    next.endpoint->close();
    prev->close();
  });
}

// A node of the model's layers 2-4 whose next node has its replica named, each on an endpoint of
// its own, and the previous node's link to it; `send` writes the rows of the first two layers for
// the tokens at `position` of a request's `step`.
struct NodeBeforeAReplica {
  RingContextPtr ref, ctx;
  std::shared_ptr<network::Endpoint> prev;
  Next next, replica;
  Node node;
  std::optional<network::Connection> conn;
  std::optional<network::Stream> link;

  NodeBeforeAReplica(asio::any_io_executor ex, RingContextPtr r, RingContextPtr c)
      : ref(std::move(r)),
        ctx(std::move(c)),
        prev(must_bind(ex)),
        next(must_bind(ex)),
        replica(must_bind(ex)),
        node(ex, ctx, prev->id(), peers()) {}
  RingPeers peers() const {
    RingPeers p = Node::peers_of(address_of(*next.endpoint));
    p.next_replica = address_of(*replica.endpoint);
    return p;
  }
  Task<void> open() {
    auto c = co_await network::connect_link(*prev, {}, address_of(*node.endpoint));
    EXPECT_TRUE(c);
    if (!c) co_return;
    conn = *c;
    auto l = co_await network::open_link(*conn, 2);
    EXPECT_TRUE(l);
    if (l) link.emplace(std::move(*l));
  }
  Task<bool> send(std::uint64_t request, std::uint32_t position, std::vector<std::int32_t> tokens,
                  std::uint32_t step = 0) {
    auto h = hidden_frame_header(*ctx, request, step, position, tokens.size(), false);
    co_return (
        co_await write_ring_frame(
            *link, *h,
            first_rows(ref, request, static_cast<std::int32_t>(position), tokens, DType::F16)))
        .has_value();
  }
  // The previous node's link closed, the replica sees the session end, and everything stops.
  Task<void> finish() {
    conn->close(0, "done");
    co_await replica.connection.wait_closed();
    node.stop();
    next.endpoint->close();
    replica.endpoint->close();
    prev->close();
  }
};

// Runs `body` on a node of layers 2-4 before a next node with a replica, its link open.
void with_node_before_a_replica(const std::function<Task<void>(NodeBeforeAReplica&)>& body) {
  auto ref = start_context({{0, 2}}, DType::F16);
  auto ctx = start_context({{2, 4}}, DType::F16);
  ASSERT_TRUE(ref && ctx);
  run_async([&]() -> Task<void> {
    NodeBeforeAReplica ring(co_await asio::this_coro::executor, ref, ctx);
    co_await ring.open();
    if (ring.link) co_await body(ring);
  });
}

// The next node goes after it was written frames and before it passed them on: no later frame of
// those requests reaches the node to take the link over, so the node sends the frames of each
// request's last step (every chunk of a prompt, a cache-lost marker too) again, in order, flagged
// resent, to the next node's replica once it sees the link end; a frame whose step came round
// since is not sent again, a resent one is not counted as sent twice, and the requests then go on
// to the replica.
TEST(RingNode, FramesTheGoneNextNodeHeldGoToItsReplica) {
  ::testing::internal::CaptureStderr();
  with_node_before_a_replica([&](NodeBeforeAReplica& ring) -> Task<void> {
    Next &next = ring.next, &replica = ring.replica;
    // A prompt's chunks are of step 0, the steps after it of step 1.
    auto send = [&](std::uint64_t request, std::uint32_t position, std::vector<std::int32_t> tokens,
                    std::uint32_t step) {
      return ring.send(request, position, std::move(tokens), step);
    };
    // Request 7's prompt and one step, request 8's prompt, request 9's prompt in two chunks, and a
    // step of a request the node does not hold (a cache-lost marker in its place): the next node
    // reads all six.
    const std::vector<std::int32_t> prompt7{1, 2, 3}, prompt8{4, 5}, step7(1, 6), step8(1, 7),
        chunk9a{8, 9}, chunk9b{10, 11};
    EXPECT_TRUE(co_await send(7, 0, prompt7, 0));
    EXPECT_TRUE(co_await send(8, 0, prompt8, 0));
    EXPECT_TRUE(co_await send(9, 0, chunk9a, 0));
    EXPECT_TRUE(co_await send(7, 3, step7, 1));
    EXPECT_TRUE(co_await send(9, 2, chunk9b, 0));
    EXPECT_TRUE(co_await send(555, 9, step7, 1));
    co_await next.take_link(kLayers);
    EXPECT_TRUE(next.link);
    if (!next.link) co_return;
    // By request and position (a marker goes out while the frames run beside it wait).
    std::map<std::pair<std::uint64_t, std::uint32_t>, std::pair<HiddenFrameHeader, Bytes>> read;
    for (int i = 0; i < 6; ++i) {
      auto f = co_await read_frame(*next.link);
      EXPECT_TRUE(f);
      if (!f) co_return;
      read[{f->first.request_id, f->first.position}] = *f;
    }
    next.endpoint->close();
    const std::pair<std::uint64_t, std::uint32_t> marker{555, 9};
    EXPECT_EQ(read[marker].first.flags, kCacheLost);

    // Again, by request: 7's step (its prompt came round), 8's prompt, both of 9's chunks in order,
    // the marker.
    co_await replica.take_link(kLayers);
    EXPECT_TRUE(replica.link);
    if (!replica.link) co_return;
    const std::vector<std::pair<std::uint64_t, std::uint32_t>> again{
        {7, 3}, {8, 0}, {9, 0}, {9, 2}, marker};
    for (const auto& key : again) {
      const auto& frame = read[key];
      const std::uint64_t request = key.first;
      auto f = co_await read_frame(*replica.link);
      EXPECT_TRUE(f);
      if (!f) co_return;
      EXPECT_EQ(f->first.request_id, request);
      EXPECT_EQ(f->first.position, frame.first.position);
      EXPECT_EQ(f->first.token_count, frame.first.token_count);
      EXPECT_EQ(f->first.flags, frame.first.flags | kResent);
      EXPECT_EQ(f->second, frame.second);
    }
    EXPECT_TRUE(co_await send(8, 2, step8, 1));
    auto f = co_await read_frame(*replica.link);
    EXPECT_TRUE(f && f->first.request_id == 8 && f->first.position == 2 &&
                !(f->first.flags & kResent));
    EXPECT_EQ(ring.ctx->work->open_counts(7)->tokens_sent, 4u);
    EXPECT_EQ(ring.ctx->work->open_counts(8)->tokens_sent, 3u);
    EXPECT_EQ(ring.ctx->work->open_counts(9)->tokens_sent, 4u);
    co_await ring.finish();
  });
  const auto err = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("tavrin: the replica of the next window took over\n"), std::string::npos)
      << err;
  EXPECT_EQ(err.find("stopped"), std::string::npos) << err;
}

// A fork of a kept conversation is kept as the frames passed on are: the next node goes after it
// was written the fork and the new request's step, and the replica is given both again, the fork
// first, so that the step finds its cache.
TEST(RingNode, AForkTheGoneNextNodeHeldGoesToItsReplicaFirst) {
  ::testing::internal::CaptureStderr();
  with_node_before_a_replica([&](NodeBeforeAReplica& ring) -> Task<void> {
    Next &next = ring.next, &replica = ring.replica;
    // Session 1: request 101 with keep, then a clean end: the node keeps it.
    const std::vector<std::int32_t> prompt{7, 8, 9, 10};
    auto h = hidden_frame_header(*ring.ctx, 101, 0, 0, prompt.size(), false);
    h->flags |= kKeep;
    EXPECT_TRUE(co_await write_ring_frame(*ring.link, *h,
                                          first_rows(ring.ref, 101, 0, prompt, DType::F16)));
    co_await next.take_link(kLayers);
    if (!next.link) co_return;
    EXPECT_TRUE(co_await read_frame(*next.link));
    ring.conn->close(0, "done");
    co_await next.connection.wait_closed();
    EXPECT_EQ(ring.ctx->kept_ids(), std::vector<std::uint64_t>{101});

    // Session 2: fork 101 into 201 at position 4, and a step of 201; the next node reads both and
    // goes.
    co_await ring.open();
    if (!ring.link) co_return;
    auto control = make_frame_header(DType::F16, kControl, 201, 0, 4, 1, ring.ctx->hidden_size);
    Bytes source(8, 0);
    source[0] = 101;
    EXPECT_TRUE(co_await write_ring_frame(*ring.link, *control, source));
    const std::vector<std::int32_t> step_tokens{11};
    EXPECT_TRUE(co_await ring.send(201, 4, step_tokens));
    co_await next.take_link(kLayers);
    if (!next.link) co_return;
    for (int i = 0; i < 2; ++i) EXPECT_TRUE(co_await read_frame(*next.link));
    next.endpoint->close();

    co_await replica.take_link(kLayers);
    if (!replica.link) co_return;
    auto fork = co_await read_frame(*replica.link);
    EXPECT_TRUE(fork && fork->first.request_id == 201 &&
                fork->first.flags == (kControl | kResent) && fork->second == source);
    auto step = co_await read_frame(*replica.link);
    EXPECT_TRUE(step && step->first.request_id == 201 && step->first.position == 4 &&
                (step->first.flags & kResent));
    co_await ring.finish();
  });
  const auto err = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("tavrin: the replica of the next window took over\n"), std::string::npos)
      << err;
}

// The next node stops reading its link while the connection stays up, so the node learns of it
// only from a write that fails: the replica then gets the kept frames before the frame whose write
// failed, a prompt's chunks in order. Twice: once for a frame of rows (the second chunk of a prompt
// whose first the old link took), once for a cache-lost marker, which sends the kept frames too.
TEST(RingNode, AFailedWriteSendsTheKeptFramesFirst) {
  ::testing::internal::CaptureStderr();
  with_node_before_a_replica([&](NodeBeforeAReplica& ring) -> Task<void> {
    Next &next = ring.next, &replica = ring.replica;
    auto send = [&](std::uint64_t request, std::uint32_t position,
                    std::vector<std::int32_t> tokens) {
      return ring.send(request, position, std::move(tokens));
    };
    using Key = std::pair<std::uint64_t, std::uint32_t>;
    // Reads `n` frames and checks them against `want` (request, position, resent), in order.
    auto expect_frames = [](network::Stream& from,
                            std::vector<std::tuple<std::uint64_t, std::uint32_t, bool>> want,
                            std::map<Key, Bytes>& payloads) -> Task<void> {
      for (const auto& w : want) {
        const auto request = std::get<0>(w);
        const auto position = std::get<1>(w);
        const bool resent = std::get<2>(w);
        auto f = co_await read_frame(from);
        EXPECT_TRUE(f);
        if (!f) co_return;
        EXPECT_EQ(f->first.request_id, request);
        EXPECT_EQ(f->first.position, position);
        EXPECT_EQ(bool(f->first.flags & kResent), resent) << request << "@" << position;
        const Key key{f->first.request_id, f->first.position};
        if (auto it = payloads.find(key); it != payloads.end()) {
          EXPECT_EQ(f->second, it->second) << request;
        }
        payloads[key] = f->second;
      }
    };
    std::map<Key, Bytes> payloads;
    const std::vector<std::int32_t> prompt7{1, 2, 3}, chunk9a{8, 9}, chunk9b{10, 11}, step555{12};
    EXPECT_TRUE(co_await send(7, 0, prompt7));
    EXPECT_TRUE(co_await send(9, 0, chunk9a));
    co_await next.take_link(kLayers);
    if (!next.link) co_return;
    using Frames = std::vector<std::tuple<std::uint64_t, std::uint32_t, bool>>;
    const Frames first{{7, 0, false}, {9, 0, false}};
    co_await expect_frames(*next.link, first, payloads);

    // The link `from` stops reading, then a frame of `request` is sent: its write fails and the
    // link goes over to the replica, which is to read `want`.
    auto stop_then_send = [&](network::Stream& from, std::uint64_t request, std::uint32_t position,
                              const std::vector<std::int32_t>& tokens,
                              const Frames& want) -> Task<void> {
      from.reset();
      co_await sleep_for(std::chrono::milliseconds(300));
      EXPECT_TRUE(co_await send(request, position, tokens));
      co_await replica.take_link(kLayers);
      EXPECT_TRUE(replica.link);
      if (replica.link) co_await expect_frames(*replica.link, want, payloads);
    };
    // Request 9's second chunk: the replica gets 7's prompt, 9's first chunk, then it.
    const Frames kept{{7, 0, true}, {9, 0, true}, {9, 2, true}};
    co_await stop_then_send(*next.link, 9, 2, chunk9b, kept);
    if (!replica.link) co_return;
    // The replica's link stops too; a marker (a request the node does not hold) takes it over
    // again: every kept frame goes before it.
    Frames with_marker = kept;
    with_marker.emplace_back(555, 4, true);
    co_await stop_then_send(*replica.link, 555, 4, step555, with_marker);
    EXPECT_EQ(ring.ctx->work->open_counts(7)->tokens_sent, 3u);
    EXPECT_EQ(ring.ctx->work->open_counts(9)->tokens_sent, 4u);
    co_await ring.finish();
  });
  const auto err = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("tavrin: the next node stopped answering (writing a frame: "),
            std::string::npos)
      << err;
  EXPECT_EQ(err.find("stopped:"), std::string::npos) << err;
}

// A frame that comes a second time, from a new session (the replica of the node before this one
// took over after that node had passed the frame on): the node runs it again on the positions its
// cache holds already, and both the repeated frame and the next step give the rows of a
// conversation that ran each frame once. One case repeats a decode step, one a whole prompt.
TEST(RingNode, AFrameThatComesTwiceLeavesTheCacheAsIfOnce) {
  ::testing::internal::CaptureStderr();
  auto ref = start_context({{0, 2}, {2, 4}}, DType::F16);
  auto ctx = start_context({{2, 4}}, DType::F16);
  ASSERT_TRUE(ref && ctx);
  struct Step {
    std::uint64_t request;
    std::uint32_t position;
    std::vector<std::int32_t> tokens;
    Bytes input, want;
  };
  // Request 7: prompt, step (sent twice), step; request 8: prompt (sent twice), step.
  std::vector<Step> steps{{7, 0, {1, 2, 3}, {}, {}},
                          {7, 3, {6}, {}, {}},
                          {7, 4, {9}, {}, {}},
                          {8, 0, {4, 5}, {}, {}},
                          {8, 2, {7}, {}, {}}};
  for (auto& s : steps) {  // the reference runs every frame once, in order
    s.input =
        first_rows(ref, s.request, static_cast<std::int32_t>(s.position), s.tokens, DType::F16);
    s.want = second_rows(ref, s.request, static_cast<std::int32_t>(s.position), s.input,
                         static_cast<std::uint32_t>(s.tokens.size()), DType::F16);
  }
  run_async([&]() -> Task<void> {
    auto ex = co_await asio::this_coro::executor;
    auto prev = must_bind(ex);
    Next next(must_bind(ex));
    Node node(ex, ctx, prev->id(), address_of(*next.endpoint));
    auto send = [&](network::Stream& link, const Step& s) -> Task<bool> {
      auto h = hidden_frame_header(*ctx, s.request, s.position == 0 ? 0 : 1, s.position,
                                   s.tokens.size(), false);
      co_return (co_await write_ring_frame(link, *h, s.input)).has_value();
    };
    // Reads `count` frames and checks each against the reference rows of its request and position.
    auto check = [&](network::Stream& link, std::size_t count) -> Task<void> {
      for (std::size_t i = 0; i < count; ++i) {
        auto f = co_await read_frame(link);
        EXPECT_TRUE(f) << "frame " << i;
        if (!f) co_return;
        auto s = std::find_if(steps.begin(), steps.end(), [&](const Step& x) {
          return x.request == f->first.request_id && x.position == f->first.position;
        });
        EXPECT_NE(s, steps.end());
        if (s == steps.end()) co_return;
        EXPECT_LT(relative_gap(floats_of(f->second, DType::F16, ctx->hidden_size),
                               floats_of(s->want, DType::F16, ctx->hidden_size)),
                  1e-3)
            << "request " << s->request << " at " << s->position;
      }
    };
    auto first = co_await network::connect_link(*prev, {}, address_of(*node.endpoint));
    auto first_link = co_await network::open_link(*first, 2);
    for (std::size_t i : {0, 1, 3}) EXPECT_TRUE(co_await send(*first_link, steps[i]));
    co_await next.take_link(kLayers);
    EXPECT_TRUE(next.link);
    if (!next.link) co_return;
    co_await check(*next.link, 3);

    auto second = co_await network::connect_link(*prev, {}, address_of(*node.endpoint));
    auto second_link = co_await network::open_link(*second, 2);
    for (std::size_t i : {1, 3, 2, 4}) EXPECT_TRUE(co_await send(*second_link, steps[i]));
    Next again(next.endpoint);
    co_await again.take_link(kLayers);
    EXPECT_TRUE(again.link);
    if (!again.link) co_return;
    co_await check(*again.link, 4);
    first->close(0, "done");
    second->close(0, "done");
    co_await again.connection.wait_closed();
    node.stop();
    next.endpoint->close();
    prev->close();
  });
  const auto err = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(err.find("stopped"), std::string::npos) << err;
}

// A live node with a replica: the replica runs a copy of every frame and confirms it before the
// live node passes its result on; the live node's spot checks agree with the replica's own rows.
TEST(RingNode, LiveNodeMirrorsToItsReplica) {
  ::testing::internal::CaptureStderr();
  auto ref = start_context({{0, 2}}, DType::F16);
  auto live_ctx = start_context({{2, 4}}, DType::F16);
  auto replica_ctx = start_context({{2, 4}}, DType::F16);
  ASSERT_TRUE(ref && live_ctx && replica_ctx);
  live_ctx->check_all = replica_ctx->check_all = true;
  run_async([&]() -> Task<void> {
    auto ex = co_await asio::this_coro::executor;
    auto prev = must_bind(ex);
    Next next(must_bind(ex));
    // The replica is started first, so that the live node knows its address.
    auto live_key = std::make_shared<network::NodeKey>(network::NodeKey::generate());
    RingPeers replica_peers = Node::peers_of(address_of(*next.endpoint));
    replica_peers.mirror_only = true;
    Node replica(ex, replica_ctx, live_key->id(), replica_peers);
    RingPeers live_peers = Node::peers_of(address_of(*next.endpoint));
    live_peers.replica = address_of(*replica.endpoint);
    Node live(ex, live_ctx, prev->id(), live_peers, *live_key);

    auto conn = co_await network::connect_link(*prev, {}, address_of(*live.endpoint));
    auto link = co_await network::open_link(*conn, 2);
    std::vector<std::int32_t> prompt(4);
    prompt[0] = 3, prompt[1] = 1, prompt[2] = 4, prompt[3] = 1;
    auto rows = first_rows(ref, 9, 0, prompt, DType::F16);
    auto h = hidden_frame_header(*live_ctx, 9, 0, 0, prompt.size(), false);
    EXPECT_TRUE(co_await write_ring_frame(*link, *h, rows));
    co_await next.take_link(kLayers);
    auto f = co_await read_frame(*next.link);
    EXPECT_TRUE(f && f->first.request_id == 9 && f->first.token_count == 4);

    // The replica ran the copy as a standby's work and counted the live node's spot check.
    for (int i = 0; i < 100; ++i) {
      auto c = replica_ctx->work->open_counts(9);
      if (c && c->checks == 1) break;
      co_await sleep_for(std::chrono::milliseconds(20));
    }
    auto counts = replica_ctx->work->open_counts(9);
    EXPECT_TRUE(counts);
    if (counts) {
      EXPECT_EQ(counts->standby_layer_tokens, 2u * 4);
      EXPECT_EQ(counts->layer_tokens, 0u);
      EXPECT_EQ(counts->checks, 1u);
      EXPECT_EQ(counts->failed_checks, 0u);
    }
    EXPECT_EQ(live_ctx->work->open_counts(9)->layer_tokens, 2u * 4);
    conn->close(0, "done");
    co_await next.connection.wait_closed();
    live.stop();
    replica.stop();
    next.endpoint->close();
    prev->close();
  });
  const auto err = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("tavrin: mirroring 1 window(s) to the replica"), std::string::npos) << err;
  EXPECT_EQ(err.find("did not confirm"), std::string::npos) << err;
}

// A control frame forks a kept conversation into a new request, which then goes on from the kept
// position with the kept cache (a fork that comes again stands as done); a control frame naming a
// conversation the node does not hold turns into a cache-lost marker.
TEST(RingNode, ControlFramesForkKeptConversations) {
  auto ref = start_context({{0, 2}, {2, 4}}, DType::F16);
  auto ctx = start_context({{2, 4}}, DType::F16);
  ASSERT_TRUE(ref && ctx);
  run_async([&]() -> Task<void> {
    auto ex = co_await asio::this_coro::executor;
    auto prev = must_bind(ex);
    Next next(must_bind(ex));
    Node node(ex, ctx, prev->id(), address_of(*next.endpoint));

    // Session 1: request 101 with keep, then a clean end: the node keeps it.
    auto conn = co_await network::connect_link(*prev, {}, address_of(*node.endpoint));
    auto link = co_await network::open_link(*conn, 2);
    std::vector<std::int32_t> prompt(6);
    for (int i = 0; i < 6; ++i) prompt[i] = 7 + i;
    auto rows = first_rows(ref, 101, 0, prompt, DType::F16);
    auto h = hidden_frame_header(*ctx, 101, 0, 0, prompt.size(), false);
    h->flags |= kKeep;
    EXPECT_TRUE(co_await write_ring_frame(*link, *h, rows));
    co_await next.take_link(kLayers);
    auto first = co_await read_frame(*next.link);
    EXPECT_TRUE(first);
    (void)second_rows(ref, 101, 0, rows, 6, DType::F16);  // the reference's own request 101
    conn->close(0, "done");
    co_await next.connection.wait_closed();
    EXPECT_EQ(ctx->kept_ids(), std::vector<std::uint64_t>{101});

    // Session 2: fork 101 into 201 at position 6, then one step of 201.
    auto conn2 = co_await network::connect_link(*prev, {}, address_of(*node.endpoint));
    auto link2 = co_await network::open_link(*conn2, 2);
    auto control = make_frame_header(DType::F16, kControl, 201, 0, 6, 1, ctx->hidden_size);
    Bytes source(8, 0);
    source[0] = 101;
    EXPECT_TRUE(co_await write_ring_frame(*link2, *control, source));
    // The same fork again, as a take-over sends it: it stands as done and goes on, not as a marker.
    auto resent = *control;
    resent.flags |= kResent;
    EXPECT_TRUE(co_await write_ring_frame(*link2, resent, source));
    std::vector<std::int32_t> one(1, 13);
    auto step_rows = first_rows(ref, 101, 6, one, DType::F16);
    auto step = hidden_frame_header(*ctx, 201, 1, 6, 1, false);
    EXPECT_TRUE(co_await write_ring_frame(*link2, *step, step_rows));
    auto unknown = make_frame_header(DType::F16, kControl, 202, 0, 6, 1, ctx->hidden_size);
    Bytes nobody(8, 0);
    nobody[0] = 99;
    EXPECT_TRUE(co_await write_ring_frame(*link2, *unknown, nobody));

    Next& again = next;
    co_await again.take_link(kLayers);
    auto passed = co_await read_frame(*again.link);
    EXPECT_TRUE(passed && passed->first.flags == kControl && passed->second == source);
    auto passed_again = co_await read_frame(*again.link);
    EXPECT_TRUE(passed_again && passed_again->first.flags == (kControl | kResent) &&
                passed_again->second == source);
    auto ran = co_await read_frame(*again.link);
    EXPECT_TRUE(ran);
    if (ran) {
      EXPECT_EQ(ran->first.request_id, 201u);
      EXPECT_EQ(ran->first.flags, kToOutputHead);
      auto want = second_rows(ref, 101, 6, step_rows, 1, DType::F16);
      EXPECT_LT(relative_gap(floats_of(ran->second, DType::F16, ctx->hidden_size),
                             floats_of(want, DType::F16, ctx->hidden_size)),
                1e-3);
    }
    auto marker = co_await read_frame(*again.link);
    EXPECT_TRUE(marker && marker->first.flags == (kControl | kCacheLost) &&
                marker->first.request_id == 202);
    EXPECT_TRUE(ctx->is_cached(201));
    node.stop();
    next.endpoint->close();
    prev->close();
  });
}

// A waiting standby holds the copies it receives back and runs them once nothing else comes; it
// passes nothing on.
TEST(RingNode, WaitingStandbyRunsHeldCopiesLater) {
  auto ref = start_context({{0, 2}}, DType::F16);
  auto ctx = start_context({{2, 4}}, DType::F16);
  ASSERT_TRUE(ref && ctx);
  run_async([&]() -> Task<void> {
    auto ex = co_await asio::this_coro::executor;
    auto prev = must_bind(ex);
    Next next(must_bind(ex));
    RingPeers peers = Node::peers_of(address_of(*next.endpoint));
    peers.waiting_standby = true;
    peers.mirror_only = true;
    Node node(ex, ctx, prev->id(), peers);
    auto conn = co_await network::connect_link(*prev, {}, address_of(*node.endpoint));
    auto link = co_await network::open_link(*conn, 2);
    std::uint32_t position = 0;
    for (int i = 0; i < 3; ++i) {
      std::vector<std::int32_t> tokens(2, 5 + i);
      auto rows = first_rows(ref, 4, static_cast<std::int32_t>(position), tokens, DType::F16);
      auto h = hidden_frame_header(*ctx, 4, 0, position, tokens.size(), false);
      h->flags |= kCopy;
      EXPECT_TRUE(co_await write_ring_frame(*link, *h, rows));
      position += 2;
    }
    for (int i = 0; i < 150; ++i) {
      auto c = ctx->work->open_counts(4);
      if (c && c->standby_layer_tokens == 2u * 6) break;
      co_await sleep_for(std::chrono::milliseconds(20));
    }
    auto counts = ctx->work->open_counts(4);
    EXPECT_TRUE(counts && counts->standby_layer_tokens == 2u * 6 && counts->layer_tokens == 0 &&
                counts->tokens_sent == 0);
    EXPECT_TRUE(ctx->is_cached(4));
    conn->close(3, "gone");
    node.stop();
    next.endpoint->close();
    prev->close();
  });
}

// A head and a node on loopback, each with its real engine on a fixture model, answer with the
// greedy tokens of the whole model in one engine: for every frame element type, for prompts sent
// at once, when every frame reaches the node twice, and on a head that holds the whole model. A
// node that leaves, or whose ring is stopped, ends the answer with an error, not a hang.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include <csignal>
#include <cstring>
#include <filesystem>

#include "tavrin/engine_host/build_choice.hpp"
#include "tavrin/engine_host/operations.hpp"
#include "tavrin/network/link.hpp"
#include "tavrin/protocol/f8.hpp"
#include "tavrin/protocol/frame.hpp"
#include "tavrin/ring/command.hpp"
#include "tavrin/ring/context.hpp"
#include "tavrin/ring/head.hpp"
#include "tavrin/ring/links.hpp"
#include "tavrin/ring/session.hpp"
#include "tavrin/ring/step_counters.hpp"
#include "tavrin/ring/take_over.hpp"
#include "tavrin/test_support/fixture_model.hpp"
#include "tavrin/test_support/greedy.hpp"
#include "tavrin/test_support/loopback.hpp"

namespace fs = std::filesystem;
using namespace tavrin;
using namespace tavrin::ring;

namespace {

constexpr std::uint32_t kHeadLayers = 6;
constexpr std::size_t kChunk = 4;  // several prefill chunks in flight

test_support::FixtureModel& model() {
  static test_support::FixtureModel m(kHeadLayers, 11);
  return m;
}
std::string model_path() { return model().model.string(); }

std::string engine() {
  return engine_host::choose_engine_build(fs::path(TAVRIN_ENGINE_BIN_DIR) / "tavrin-engine")
      .string();
}

// The whole model's greedy tokens in one engine, step by step (one thread: tiny fixtures on a
// shared machine).
std::vector<std::int32_t> reference(const std::string& prompt, int count) {
  auto g = test_support::greedy_answer(engine(), model().model, kHeadLayers, prompt,
                                       static_cast<std::uint32_t>(count), 1);
  EXPECT_TRUE(g) << g.error().message;
  return g ? g->tokens : std::vector<std::int32_t>{};
}

// The ring's split (0:3 and the output head in one engine, 3:6 in another) with the hidden rows
// between the windows rounded to f8 rows as the ring's frames carry them.
std::vector<std::int32_t> f8_split_reference(const std::string& prompt, int count) {
  using namespace engine_host;
  auto a = start_engine(engine(), 1 << 22);
  auto b = start_engine(engine(), 1 << 22);
  EXPECT_TRUE(a && b);
  if (!a || !b) return {};
  auto load = [&](EngineHandle& h, std::int32_t first, std::int32_t end) {
    LoadOptions o;
    o.path = model().model.string();
    o.max_tokens = 256;
    o.layer_start = first;
    o.layer_end = end;
    auto r = load_shard(h, o);
    EXPECT_TRUE(r);
    if (r) {
      EXPECT_TRUE(set_threads(h, r->id, 1));
    }
    return r ? *r : EngineShard{};
  };
  const auto first = load(*a, 0, 3), middle = load(*b, 3, kHeadLayers),
             last = load(*a, kHeadLayers, kHeadLayers + 1);
  const std::size_t hidden = first.info.embedding_length;
  auto sampler = *new_sampler(*a, {});
  const std::vector<std::int32_t> tokens = *tokenize(*a, first.id, prompt, true);
  std::int32_t pos = 0;
  auto rounded = [&](const EngineOutput& o) {
    std::vector<float> values(o.bytes / 4);
    std::memcpy(values.data(), o.data, o.bytes);
    auto bytes = protocol::encode_f8_rows(values, hidden);
    auto back = *protocol::decode_f8_rows(bytes, hidden);
    std::vector<std::uint8_t> raw(back.size() * 4);
    std::memcpy(raw.data(), back.data(), raw.size());
    return raw;
  };
  // One step through the three windows; the token sampled from its last row.
  auto step = [&](std::span<const std::int32_t> input) -> std::optional<std::int32_t> {
    const auto n = input.size();
    auto h = run(*a, first, {.input = input, .request_id = 1, .position = pos});
    if (!h) return std::nullopt;
    auto r1 = rounded(*h);
    auto m = run(
        *b, middle,
        {.input = HiddenInput{engine_host::DType::F32, n, r1}, .request_id = 1, .position = pos});
    if (!m) return std::nullopt;
    auto r2 = rounded(*m);
    auto l = run(
        *a, last,
        {.input = HiddenInput{engine_host::DType::F32, n, r2}, .request_id = 1, .position = pos});
    if (!l) return std::nullopt;
    pos += static_cast<std::int32_t>(n);
    return *sample_logits(*a, sampler, l->width, {l->data, l->bytes});
  };
  std::vector<std::int32_t> out;
  std::optional<std::int32_t> next;
  for (std::size_t from = 0; from < tokens.size(); from += kChunk)  // the ring's prefill chunks
    next = step(std::span<const std::int32_t>(tokens).subspan(
        from, std::min(kChunk, tokens.size() - from)));
  for (int i = 0; i < count && next; ++i) {
    out.push_back(*next);
    next = step(std::span<const std::int32_t>(&out.back(), 1));
  }
  EXPECT_EQ(out.size(), static_cast<std::size_t>(count));
  return out;
}

RingSettings settings(const std::string& name, std::vector<LayerWindow> layers, DType wire) {
  RingSettings s;
  s.model = model().model.string();
  s.engine = engine();
  s.layers = std::move(layers);
  s.max_tokens = 512;
  s.chunk = kChunk;
  s.threads = 1;
  s.wire = wire;
  s.work = std::make_shared<WorkAccounting>();
  s.listen = *network::parse_socket_addr("127.0.0.1:0");
  s.key = model().dir / (name + ".key");
  return s;
}

network::PeerAddr address_of(const EndpointBundle& b) {
  return network::PeerAddr{b.endpoint->id(), b.endpoint->local_addr()};
}

// A ring of a head (0:3 and the output head) and one node (3:6) in this process.
struct Ring {
  RingHandlePtr head;
  std::shared_ptr<EndpointBundle> node_endpoint;
  RingContextPtr node;  // the node's conversation caches and its engine
  std::shared_ptr<EndpointBundle> replica_endpoint;  // the node's replica, when one was asked for

  void close() const {
    head->endpoint->endpoint->close();
    node_endpoint->endpoint->close();
    if (replica_endpoint) replica_endpoint->endpoint->close();
  }
};

// Passes every frame of one connection from the head to the node `copies` times (twice: as the node
// before a node does after its own next node went, when that node had passed the frame on already
// and its replica passes it on again). The head's close goes on as a clean one.
Task<void> relay_frames(std::shared_ptr<network::Endpoint> relay, network::Connection in,
                        network::PeerAddr node, int copies) {
  auto out = co_await network::connect_link(*relay, {}, node);
  if (!out) co_return;
  for (;;) {
    auto from = co_await in.accept_stream();
    if (!from) break;
    auto layer = co_await network::read_link_header(*from);
    if (!layer) break;
    auto to = co_await network::open_link(*out, *layer);
    if (!to) break;
    for (;;) {
      std::array<std::uint8_t, 32> raw{};
      if (!co_await from->read_exact(raw)) break;
      auto h = protocol::parse_frame_header(raw.data(), raw.size());
      if (!h) break;
      Bytes payload(h->payload_len);
      if (!payload.empty() && !co_await from->read_exact(payload)) break;
      for (int i = 0; i < copies; ++i)
        if (!co_await write_ring_frame(*to, *h, payload)) co_return;
    }
  }
  out->close(0, "done");
}

Task<void> relay_all_twice(std::shared_ptr<network::Endpoint> relay, network::PeerAddr node) {
  auto ex = co_await asio::this_coro::executor;
  for (;;) {
    auto in = co_await relay->accept();
    if (!in) co_return;
    asio::co_spawn(ex, relay_frames(relay, *in, node, 2), asio::detached);
  }
}

// Takes the head's link, reads its first frame and stops reading, leaving the connection up for a
// moment: the head learns of it from a write that fails, or, when it had written all it had, from
// the connection's end.
Task<void> stop_reading_link(network::Connection in) {
  auto from = co_await in.accept_stream();
  if (!from) co_return;
  std::array<std::uint8_t, 32> raw{};
  if (co_await network::read_link_header(*from) && co_await from->read_exact(raw)) {
    auto h = protocol::parse_frame_header(raw.data(), raw.size());
    Bytes payload(h ? h->payload_len : 0);
    if (!payload.empty()) (void)co_await from->read_exact(payload);
  }
  from->reset();
  co_await sleep_for(std::chrono::milliseconds(500));
  in.close(0, "gone");
}

Task<void> stop_reading(std::shared_ptr<network::Endpoint> relay) {
  auto in = co_await relay->accept();
  if (in) co_await stop_reading_link(*in);
}

// The first connection's frames go to the node once; the next connection is read up to its first
// frame, then no further.
Task<void> pass_then_stop_reading(std::shared_ptr<network::Endpoint> relay,
                                  network::PeerAddr node) {
  auto first = co_await relay->accept();
  if (!first) co_return;
  co_await relay_frames(relay, *first, node, 1);
  auto second = co_await relay->accept();
  if (second) co_await stop_reading_link(*second);
}

// Takes the head's first link as a device whose ring is still starting does, once the link's
// first stream opened (the head's streams open on its side alone): closes it as not ready. The
// links after it go to the node.
Task<void> not_ready_then_pass(std::shared_ptr<network::Endpoint> relay, network::PeerAddr node) {
  auto ex = co_await asio::this_coro::executor;
  auto first = co_await relay->accept();
  if (!first) co_return;
  if (auto s = co_await first->accept_stream()) (void)co_await network::read_link_header(*s);
  first->close(kCloseNotReady, "no ring runs here");
  for (;;) {
    auto in = co_await relay->accept();
    if (!in) co_return;
    asio::co_spawn(ex, relay_frames(relay, *in, node, 1), asio::detached);
  }
}

// Starts a node's engine and its loop, as the service does.
Task<Result<RingContextPtr>> start_node(const RingSettings& ns,
                                        const std::shared_ptr<EndpointBundle>& nb) {
  std::function<Result<RingContextPtr>()> start = [ns]() { return start_ring_engine(ns); };
  auto node = co_await start_window_engine(std::move(start));
  if (!node) co_return std::unexpected(node.error());
  NodeLoopSettings loop{nb->connections, nb->endpoint, ring_peers(ns), ns.prev, *node};
  asio::co_spawn(co_await asio::this_coro::executor, run_ring_session(std::move(loop)),
                 asio::detached);
  co_return *node;
}

// An endpoint that stands between the head and the node.
std::shared_ptr<network::Endpoint> bind_relay(asio::any_io_executor ex) {
  return test_support::bind_loopback(ex, {network::NodeKey::generate(),
                                          0,
                                          {std::string(network::kAlpnTensor)},
                                          {},
                                          network::link_transport_settings()});
}

// What a relay between the head and the node does.
enum class RelayMode {
  twice,  // passes every frame on twice
  stops,  // stops reading at once; a second node of the same window is named as the node's replica
  // passes the first answer's frames on, then stops reading; the node's replica is a second node
  // of the same window that mirrors it
  stops_later,
  // closes the head's first link as not ready once it opened, then passes every frame on once
  not_ready_first,
};

// `adjust`, when given, changes the head's settings; `relay`, when given, stands between the head
// and the node and does what `mode` says.
Task<Result<Ring>> open_ring(DType wire, const std::function<void(RingSettings&)>* adjust = nullptr,
                             std::shared_ptr<network::Endpoint> relay = nullptr,
                             RelayMode mode = RelayMode::twice) {
  auto hs = settings("head", {{0, 3}, {kHeadLayers, kHeadLayers + 1}}, wire);
  if (adjust) (*adjust)(hs);
  auto ns = settings("node", {{3, kHeadLayers}}, wire);
  // Every node of the ring holds the same conversations and room.
  ns.parallel = hs.parallel;
  ns.own_caches = hs.own_caches;
  ns.max_tokens = hs.max_tokens;
  auto hb = co_await open_ring_endpoint(hs);
  auto nb = co_await open_ring_endpoint(ns);
  if (!hb || !nb) co_return fail("no endpoint");
  hs.next = address_of(**nb);
  hs.prev = {(*nb)->endpoint->id()};
  ns.next = address_of(**hb);
  ns.prev = {(*hb)->endpoint->id()};
  std::shared_ptr<EndpointBundle> replica;
  if (relay) {
    hs.next = network::PeerAddr{relay->id(), relay->local_addr()};
    ns.prev = {relay->id()};
    auto ex = co_await asio::this_coro::executor;
    if (mode == RelayMode::twice) {
      asio::co_spawn(ex, relay_all_twice(relay, address_of(**nb)), asio::detached);
    } else if (mode == RelayMode::not_ready_first) {
      asio::co_spawn(ex, not_ready_then_pass(relay, address_of(**nb)), asio::detached);
    } else {
      if (mode == RelayMode::stops)
        asio::co_spawn(ex, stop_reading(relay), asio::detached);
      else
        asio::co_spawn(ex, pass_then_stop_reading(relay, address_of(**nb)), asio::detached);
      auto rs = settings("replica", {{3, kHeadLayers}}, wire);
      auto rb = co_await open_ring_endpoint(rs);
      if (!rb) co_return fail("no endpoint");
      replica = *rb;
      rs.next = address_of(**hb);
      rs.prev = {(*hb)->endpoint->id()};
      if (mode == RelayMode::stops_later) {
        rs.mirror_only = true;
        rs.prev.push_back((*nb)->endpoint->id());
        ns.replica = address_of(*replica);
      }
      hs.next_replica = address_of(*replica);
      hs.prev.push_back(replica->endpoint->id());
      if (auto r = co_await start_node(rs, replica); !r) co_return std::unexpected(r.error());
    }
  }
  auto node = co_await start_node(ns, *nb);
  if (!node) co_return std::unexpected(node.error());
  auto head = co_await start_ring_head(hs, *hb);
  if (!head) co_return std::unexpected(head.error());
  co_return Ring{*head, *nb, *node, replica};
}

// A ring of a head (0:2 and the output head) and two nodes (2:4, 4:6) in this process, whose
// loops run as the service runs them: in task groups, which a new plan drops.
struct RingOfThree {
  RingHandlePtr head;
  std::vector<std::shared_ptr<EndpointBundle>> nodes;
  std::vector<RingContextPtr> contexts;  // the nodes' engines
  std::vector<std::unique_ptr<TaskGroup>> loops;

  void close() {
    loops.clear();
    head->endpoint->endpoint->close();
    for (const auto& n : nodes) n->endpoint->close();
  }
};

// `stages` is what the ring's plan says of its stages (0: nothing).
Task<Result<RingOfThree>> open_ring_of_three(DType wire, std::uint32_t stages = 0) {
  auto hs = settings("head-of-three", {{0, 2}, {kHeadLayers, kHeadLayers + 1}}, wire);
  hs.stages = stages;
  std::vector<RingSettings> ns{settings("first-of-three", {{2, 4}}, wire),
                               settings("second-of-three", {{4, kHeadLayers}}, wire)};
  auto hb = co_await open_ring_endpoint(hs);
  if (!hb) co_return fail("no endpoint");
  RingOfThree ring;
  for (const auto& n : ns) {
    auto nb = co_await open_ring_endpoint(n);
    if (!nb) co_return fail("no endpoint");
    ring.nodes.push_back(*nb);
  }
  hs.next = address_of(*ring.nodes[0]);
  hs.prev = {ring.nodes[1]->endpoint->id()};
  ns[0].next = address_of(*ring.nodes[1]);
  ns[0].prev = {(*hb)->endpoint->id()};
  ns[1].next = address_of(**hb);
  ns[1].prev = {ring.nodes[0]->endpoint->id()};
  auto ex = co_await asio::this_coro::executor;
  for (std::size_t i = 0; i < ns.size(); ++i) {
    std::function<Result<RingContextPtr>()> start = [n = ns[i]]() { return start_ring_engine(n); };
    auto node = co_await start_window_engine(std::move(start));
    if (!node) co_return std::unexpected(node.error());
    ring.contexts.push_back(*node);
    NodeLoopSettings loop{ring.nodes[i]->connections, ring.nodes[i]->endpoint, ring_peers(ns[i]),
                          ns[i].prev, *node};
    ring.loops.push_back(std::make_unique<TaskGroup>(ex, on_ring_task_failure));
    ring.loops.back()->spawn(run_ring_session(std::move(loop)));
  }
  auto head = co_await start_ring_head(hs, *hb);
  if (!head) co_return std::unexpected(head.error());
  ring.head = *head;
  co_return ring;
}

SamplingSettings greedy() { return SamplingSettings{}; }

template <class T>
T run_io(Task<T> task) {
  asio::io_context io;
  auto f = asio::co_spawn(io, std::move(task), asio::use_future);
  io.run_for(std::chrono::seconds(120));
  EXPECT_EQ(f.wait_for(std::chrono::seconds(0)), std::future_status::ready) << "the ring hung";
  return f.get();
}

const std::string kPrompt = "The quick brown fox jumps over the lazy dog";
// Long enough that a follow-up reuses its conversation (16 tokens or more).
const std::string kLongPrompt =
    "Once upon a time there was a small village by the sea where the fishermen told stories of a "
    "great whale "
    "that came every spring";
// A follow-up that shares only the long prompt's start.
const std::string kBranch =
    kLongPrompt.substr(0, kLongPrompt.find(" that came")) + " that sang to the boats at night";

// Answers each prompt in turn on the head: greedy, 10 tokens, every conversation kept.
Task<Result<std::vector<HeadResult>>> answer_each(RingHandlePtr head,
                                                  std::vector<const std::string*> prompts) {
  std::vector<HeadResult> out;
  const AskerScope nobody;
  const SamplingSettings sampling = greedy();
  const AnswerSink none;
  for (const std::string* prompt : prompts) {
    auto r = co_await answer_on_head(head, *prompt, sampling, 10, true, none, nobody);
    if (!r) co_return std::unexpected(r.error());
    out.push_back(*r);
  }
  co_return out;
}

// Answers the prompts at once on the head, `tokens` each, the first with `first_sink`; the
// results in the prompts' order.
Task<std::vector<Result<HeadResult>>> answer_at_once(RingHandlePtr head,
                                                     std::vector<std::string> prompts,
                                                     std::uint32_t tokens, AnswerSink first_sink) {
  auto ex = co_await asio::this_coro::executor;
  auto results = std::make_shared<std::vector<Result<HeadResult>>>(prompts.size(), fail("not run"));
  auto done = make_channel<int>(ex, prompts.size());
  auto ask = [](RingHandlePtr h, std::string p, std::uint32_t n, AnswerSink sink,
                std::shared_ptr<std::vector<Result<HeadResult>>> out, std::size_t at,
                Sender<int> d) -> Task<void> {
    const AskerScope nobody;
    const SamplingSettings sampling;
    (*out)[at] = co_await answer_on_head(h, p, sampling, n, true, sink, nobody);
    co_await d.send(1);
  };
  for (std::size_t i = 0; i < prompts.size(); ++i)
    asio::co_spawn(
        ex,
        ask(head, prompts[i], tokens, i == 0 ? first_sink : AnswerSink{}, results, i, done.sender),
        asio::detached);
  done.sender.reset();
  for (std::size_t i = 0; i < prompts.size(); ++i) co_await done.receiver.receive();
  co_return std::move(*results);
}

}  // namespace

TEST(RingHead, EveryWireTypeGivesTheWholeModelsGreedyTokens) {
  const auto whole = reference(kPrompt, 12);
  ASSERT_EQ(whole.size(), 12u);
  // f8 rows are coarse enough to change the choices of this random model: the ring must give
  // what the two windows give with the same rounding between them.
  const auto rounded = f8_split_reference(kPrompt, 12);
  for (DType wire : {DType::F16, DType::Bf16, DType::F32, DType::F8E4M3}) {
    auto got = run_io([wire]() -> Task<Result<std::pair<HeadResult, std::string>>> {
      auto ring = co_await open_ring(wire);
      if (!ring) co_return std::unexpected(ring.error());
      std::string streamed;
      AnswerSink sink = [&](std::string_view piece) {
        streamed += piece;
        return true;
      };
      const AskerScope nobody;
      const SamplingSettings sampling = greedy();
      auto r =
          co_await answer_on_head(ring->head, kPrompt, sampling, 12, true, std::move(sink), nobody);
      ring->close();
      if (!r) co_return std::unexpected(r.error());
      co_return std::pair{*r, streamed};
    }());
    ASSERT_TRUE(got) << protocol::dtype_name(wire) << ": " << got.error().message;
    EXPECT_EQ(got->first.tokens, wire == DType::F8E4M3 ? rounded : whole)
        << protocol::dtype_name(wire);
    EXPECT_EQ(got->first.text, got->second);
    EXPECT_GT(got->first.prompt_tokens, 4u);
  }
}

// Every frame reaches the node twice, the chunks of the prompt and every step: the node runs each
// again on the positions it holds already and passes it on again, and the head takes one answer a
// step. The answer is the whole model's, with drafts and without.
TEST(RingHead, FramesThatComeTwiceGiveTheWholeModelsGreedyTokens) {
  const auto whole = reference(kPrompt, 12);
  ASSERT_EQ(whole.size(), 12u);
  for (std::uint32_t draft : {0u, 4u}) {
    auto got = run_io([draft]() -> Task<Result<HeadResult>> {
      auto relay = bind_relay(co_await asio::this_coro::executor);
      if (!relay) co_return fail("no relay");
      const std::function<void(RingSettings&)> drafts = [draft](RingSettings& s) {
        s.draft = draft;
      };
      auto ring = co_await open_ring(DType::F16, &drafts, relay);
      if (!ring) co_return std::unexpected(ring.error());
      const AskerScope nobody;
      const SamplingSettings sampling = greedy();
      auto r = co_await answer_on_head(
          ring->head, kPrompt, sampling, 12, true, [](std::string_view) { return true; }, nobody);
      ring->close();
      relay->close();
      co_return r;
    }());
    ASSERT_TRUE(got) << "drafts of " << draft << ": " << got.error().message;
    EXPECT_EQ(got->tokens, whole) << "drafts of " << draft;
  }
}

// The long prompt's 12 tokens answered greedily on a ring whose head reaches its next node
// through a relay that acts as `mode` says.
Result<HeadResult> answer_through_relay(RelayMode mode) {
  return run_io([mode]() -> Task<Result<HeadResult>> {
    auto relay = bind_relay(co_await asio::this_coro::executor);
    if (!relay) co_return fail("no relay");
    auto ring = co_await open_ring(DType::F16, nullptr, relay, mode);
    if (!ring) co_return std::unexpected(ring.error());
    const AskerScope nobody;
    const SamplingSettings sampling = greedy();
    auto r = co_await answer_on_head(
        ring->head, kLongPrompt, sampling, 12, true, [](std::string_view) { return true; }, nobody);
    ring->close();
    relay->close();
    co_return r;
  }());
}

// The head's next node stops reading after the prompt's first chunk while its connection stays
// up, so the head learns of it from a write that fails, in the middle of the prompt: the next
// node's replica (which holds no part of this conversation) gets every frame the ring has not
// answered, in order, and the answer is the whole model's.
TEST(RingHead, AFailedWriteSendsTheReplicaEveryUnansweredFrame) {
  const auto whole = reference(kLongPrompt, 12);
  ASSERT_EQ(whole.size(), 12u);
  ::testing::internal::CaptureStderr();
  auto got = answer_through_relay(RelayMode::stops);
  const auto err = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(got) << got.error().message << "\n" << err;
  EXPECT_EQ(got->tokens, whole);
  EXPECT_NE(err.find("tavrin: the replica of the next window took over\n"), std::string::npos)
      << err;
}

// The head's next node took the question's link while its ring was still starting and closed it
// as not ready after the link's streams opened: the head dials it again, as at the start, and the
// answer is the whole model's, although no replica stands in for the node.
TEST(RingHead, ANextNodeThatClosesTheLinkAsNotReadyIsDialledAgain) {
  const auto whole = reference(kLongPrompt, 12);
  ASSERT_EQ(whole.size(), 12u);
  ::testing::internal::CaptureStderr();
  auto got = answer_through_relay(RelayMode::not_ready_first);
  const auto err = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(got) << got.error().message << "\n" << err;
  EXPECT_EQ(got->tokens, whole);
}

// A prompt that shares the start of a kept conversation takes it over, or forks it, and the head's
// next node stops reading after the prompt's first frame (the fork, when there is one): the node's
// replica, which mirrored the node and holds the kept conversation a while after its session
// ended, is given the unanswered frames, the fork first, and the answer goes on from the kept part
// with the whole model's tokens.
TEST(RingHead, AKeptConversationGoesOnThroughTheReplicaThatMirroredIt) {
  const auto want = reference(kLongPrompt, 10);
  const auto want_branch = reference(kBranch, 10);
  for (const bool fork : {false, true}) {
    SCOPED_TRACE(fork ? "fork" : "take-over");
    ::testing::internal::CaptureStderr();
    auto got = run_io([&]() -> Task<Result<std::vector<HeadResult>>> {
      auto relay = bind_relay(co_await asio::this_coro::executor);
      if (!relay) co_return fail("no relay");
      auto ring = co_await open_ring(DType::F16, nullptr, relay, RelayMode::stops_later);
      if (!ring) co_return std::unexpected(ring.error());
      ring->head->caches->fork = fork;
      const std::vector<const std::string*> prompts{&kLongPrompt, &kBranch};
      auto out = co_await answer_each(ring->head, prompts);
      ring->close();
      relay->close();
      co_return out;
    }());
    const auto err = ::testing::internal::GetCapturedStderr();
    ASSERT_TRUE(got) << got.error().message << "\n" << err;
    ASSERT_EQ(got->size(), 2u);
    EXPECT_EQ((*got)[0].tokens, want);
    EXPECT_EQ((*got)[1].tokens, want_branch);
    EXPECT_GE((*got)[1].kept, 16u) << err;
    EXPECT_NE(err.find("tavrin: the replica of the next window took over\n"), std::string::npos)
        << err;
  }
}

// Drafts change how many tokens one trip around the ring gives, never which: guesses from what was
// said, a draft model that always guesses right (the model itself) and one that mostly does not.
TEST(RingHead, DraftsGiveTheWholeModelsGreedyTokens) {
  const std::string prompt = "one two three four one two three four one two three four one two";
  const auto whole = reference(prompt, 24);
  ASSERT_EQ(whole.size(), 24u);
  test_support::FixtureModel small(2, 3);
  const std::vector<std::optional<std::string>> drafters{std::nullopt, model_path(),
                                                         small.model.string()};
  for (const auto& drafter : drafters) {
    const std::string name = drafter ? drafter->substr(drafter->size() - 20) : "what was said";
    auto got = run_io([&]() -> Task<Result<HeadResult>> {
      const std::function<void(RingSettings&)> with_drafts = [&](RingSettings& s) {
        s.draft = 4;
        s.draft_model = drafter;
      };
      auto ring = co_await open_ring(DType::F16, &with_drafts);
      if (!ring) co_return std::unexpected(ring.error());
      // The statistics start out sure that drafts pay, whatever this machine's timings, so that
      // the steps carry drafts from the first one on.
      auto& stats = ring->head->speculation->stats;
      stats.base_seconds = 1000;
      stats.base_samples = 3;
      stats.extra_samples = 1;
      stats.accepted = 100;
      const AskerScope nobody;
      const SamplingSettings sampling = greedy();
      const AnswerSink none;
      auto r = co_await answer_on_head(ring->head, prompt, sampling, 24, true, none, nobody);
      ring->close();
      co_return r;
    }());
    ASSERT_TRUE(got) << name << ": " << got.error().message;
    EXPECT_EQ(got->tokens, whole) << name;
    EXPECT_GT(got->guessed, 0u) << name << ": no draft went around the ring";
    if (drafter == model_path()) {
      EXPECT_EQ(got->confirmed, got->guessed) << name;
      EXPECT_GT(got->confirmed, 8u) << name;
    }
  }
}

// The draft model takes in the conversation ahead of its guesses (while the ring works), cut back
// where the conversation went another way than its guesses; its guesses stay those of a draft
// model that took in everything at the time of guessing. The draft model is the model itself, so
// its guesses are the model's greedy tokens.
TEST(RingHead, ADraftModelThatCaughtUpGuessesAsOneThatDidNot) {
  const auto whole = reference(kPrompt, 5);
  ASSERT_EQ(whole.size(), 5u);
  using Tokens = std::vector<std::int32_t>;
  auto got = run_io([&]() -> Task<Result<std::vector<Tokens>>> {
    const std::function<void(RingSettings&)> with_model = [&](RingSettings& s) {
      s.draft = 4;
      s.draft_model = model_path();
    };
    auto ring = co_await open_ring(DType::F16, &with_model);
    if (!ring) co_return std::unexpected(ring.error());
    auto ctx = ring->head->context;
    auto prompt = co_await tokenize_call(ctx->engine, ctx->windows[0].shard, kPrompt, true);
    if (!prompt) co_return std::unexpected(prompt.error());
    const auto with = [&](Tokens more) {
      Tokens t = *prompt;
      t.insert(t.end(), more.begin(), more.end());
      return t;
    };
    std::vector<Tokens> out;
    // Caught up with the prompt, then guessing after the first token.
    Tokens said;
    const Tokens fed = *prompt;
    if (auto r = co_await catch_up_draft_model(ctx, 1, said, fed); !r)
      co_return std::unexpected(r.error());
    out.push_back(said);
    const Tokens first = with({whole[0]});
    auto guess = co_await draft_with_model(ctx, 1, said, first, 3);
    if (!guess) co_return std::unexpected(guess.error());
    out.push_back(*guess);
    // The conversation went another way after the first guess: the guesses beyond it are cut.
    const Tokens other = with({whole[0], whole[1], 7});
    if (auto r = co_await catch_up_draft_model(ctx, 1, said, other); !r)
      co_return std::unexpected(r.error());
    out.push_back(said);
    const Tokens later = with({whole[0], whole[1], 7, 9});
    auto caught_up = co_await draft_with_model(ctx, 1, said, later, 2);
    if (!caught_up) co_return std::unexpected(caught_up.error());
    out.push_back(*caught_up);
    // A request whose draft model takes in everything when it guesses.
    Tokens fresh;
    auto at_once = co_await draft_with_model(ctx, 2, fresh, later, 2);
    if (!at_once) co_return std::unexpected(at_once.error());
    out.push_back(*at_once);
    ring->close();
    co_return out;
  }());
  ASSERT_TRUE(got) << got.error().message;
  ASSERT_EQ(got->size(), 5u);
  const auto& prompt = (*got)[0];
  EXPECT_GT(prompt.size(), 4u);
  EXPECT_EQ((*got)[1], (std::vector<std::int32_t>{whole[1], whole[2], whole[3]}));
  auto cut = prompt;
  cut.insert(cut.end(), {whole[0], whole[1], 7});
  EXPECT_EQ((*got)[2], cut);
  EXPECT_EQ((*got)[3], (*got)[4]);
  EXPECT_EQ((*got)[3].size(), 2u);
}

TEST(RingHead, PromptsAtOnceEachGetTheirOwnAnswer) {
  const std::vector<std::string> prompts{kPrompt, "Hello there, how are you",
                                         "One two three four five six"};
  std::vector<std::vector<std::int32_t>> want;
  for (const auto& p : prompts) want.push_back(reference(p, 8));
  auto got = run_io([&]() -> Task<Result<std::vector<HeadResult>>> {
    auto ring = co_await open_ring(DType::F16);
    if (!ring) co_return std::unexpected(ring.error());
    auto ex = co_await asio::this_coro::executor;
    auto results =
        std::make_shared<std::vector<Result<HeadResult>>>(prompts.size(), fail("not run"));
    auto done = tavrin::make_channel<int>(ex, prompts.size());
    for (std::size_t i = 0; i < prompts.size(); ++i)
      asio::co_spawn(
          ex,
          [](RingHandlePtr h, std::string p, std::shared_ptr<std::vector<Result<HeadResult>>> out,
             std::size_t at, tavrin::Sender<int> d) -> Task<void> {
            const AskerScope nobody;
            const SamplingSettings sampling;
            const AnswerSink none;
            (*out)[at] = co_await answer_on_head(h, p, sampling, 8, true, none, nobody);
            co_await d.send(1);
          }(ring->head, prompts[i], results, i, done.sender),
          asio::detached);
    done.sender.reset();
    for (std::size_t i = 0; i < prompts.size(); ++i) co_await done.receiver.receive();
    // Every answer gave its cells back or keeps them with its conversation.
    EXPECT_LE(ring->head->caches->kept.size(), kMaxKeptCaches);
    ring->close();
    co_return collect_head_results(std::move(*results));
  }());
  ASSERT_TRUE(got) << got.error().message;
  for (std::size_t i = 0; i < prompts.size(); ++i)
    EXPECT_EQ((*got)[i].tokens, want[i]) << prompts[i];
}

// Answers in their groups while others come and go: two long answers, one of a prompt the head's
// batcher runs in pieces (longer than a piece, sent in one step), and a short one that starts once
// the first has a few tokens and ends while the others go on. Each is its prompt's greedy answer,
// with the conversations in one cache that all share and in caches of their own (whose groups the
// engines gather into slots side by side as they form and change).
class RingHeadCaches : public ::testing::TestWithParam<std::uint32_t> {};

TEST_P(RingHeadCaches, AnAnswerThatJoinsAndLeavesWhileOthersGoOnKeepsEveryAnswerGreedy) {
  const std::uint32_t conversations = GetParam();
  const std::string long_prompt = kLongPrompt + " and " + kLongPrompt + " and " + kLongPrompt;
  struct Ask {
    std::string prompt;
    int tokens;
  };
  const std::vector<Ask> asks{{long_prompt, 16}, {kPrompt, 16}, {"One two three four five six", 4}};
  std::vector<std::vector<std::int32_t>> want;
  for (const auto& a : asks) want.push_back(reference(a.prompt, a.tokens));
  auto got = run_io([&]() -> Task<Result<std::vector<HeadResult>>> {
    const std::function<void(RingSettings&)> whole_prompts = [&](RingSettings& s) {
      s.chunk = 512;
      s.parallel = conversations;
      s.own_caches = conversations > 1;
      s.max_tokens = 512 * conversations;
    };
    auto ring = co_await open_ring(DType::F16, &whole_prompts);
    if (!ring) co_return std::unexpected(ring.error());
    auto ex = co_await asio::this_coro::executor;
    auto results = std::make_shared<std::vector<Result<HeadResult>>>(asks.size(), fail("not run"));
    auto pieces = std::make_shared<int>(0);  // of the first answer so far
    auto done = tavrin::make_channel<int>(ex, asks.size());
    auto ask = [](RingHandlePtr h, Ask a, AnswerSink sink,
                  std::shared_ptr<std::vector<Result<HeadResult>>> out, std::size_t at,
                  tavrin::Sender<int> d) -> Task<void> {
      const AskerScope nobody;
      const SamplingSettings sampling;
      (*out)[at] = co_await answer_on_head(
          h, a.prompt, sampling, static_cast<std::uint32_t>(a.tokens), true, sink, nobody);
      co_await d.send(1);
    };
    const AnswerSink counting = [pieces](std::string_view) {
      ++*pieces;
      return true;
    };
    const AnswerSink none;
    asio::co_spawn(ex, ask(ring->head, asks[0], counting, results, 0, done.sender), asio::detached);
    asio::co_spawn(ex, ask(ring->head, asks[1], none, results, 1, done.sender), asio::detached);
    while (*pieces < 3) co_await sleep_for(std::chrono::milliseconds(5));
    asio::co_spawn(ex, ask(ring->head, asks[2], none, results, 2, done.sender), asio::detached);
    done.sender.reset();
    for (std::size_t i = 0; i < asks.size(); ++i) co_await done.receiver.receive();
    ring->close();
    co_return collect_head_results(std::move(*results));
  }());
  ASSERT_TRUE(got) << got.error().message;
  for (std::size_t i = 0; i < asks.size(); ++i)
    EXPECT_EQ((*got)[i].tokens, want[i]) << asks[i].prompt;
  EXPECT_GT((*got)[0].prompt_tokens, kPieceTokens);
}

// A ring of three whose head's windows show two stages and whose plan says three: the head keeps
// three groups, and three prompts at once, one in each, each get their greedy answer.
TEST(RingHead, ARingOfThreeKeepsAGroupForEachOfItsPlannedStages) {
  const std::vector<std::string> prompts{kPrompt, "Hello there, how are you",
                                         "One two three four five six"};
  std::vector<std::vector<std::int32_t>> want;
  for (const auto& p : prompts) want.push_back(reference(p, 8));
  std::size_t groups = 0;
  auto got = run_io([&]() -> Task<Result<std::vector<HeadResult>>> {
    auto ring = co_await open_ring_of_three(DType::F16, 3);
    if (!ring) co_return std::unexpected(ring.error());
    groups = ring->head->groups->groups();
    auto results = co_await answer_at_once(ring->head, prompts, 8, AnswerSink{});
    ring->close();
    co_return collect_head_results(std::move(results));
  }());
  EXPECT_EQ(groups, 3u);
  ASSERT_TRUE(got) << got.error().message;
  for (std::size_t i = 0; i < prompts.size(); ++i)
    EXPECT_EQ((*got)[i].tokens, want[i]) << prompts[i];
}

// The node goes away while three answers go round in their groups: every answer ends with the
// ring's loss (none waits for a group whose round cannot complete), every cell goes back and no
// answer is left in a group.
TEST_P(RingHeadCaches, ANodeThatLeavesEndsEveryAnswerOfEveryGroup) {
  const std::uint32_t conversations = GetParam();
  const std::vector<std::string> prompts{kPrompt, "Hello there, how are you",
                                         "One two three four five six"};
  std::size_t cells_left = 1;
  std::size_t grouped = 1;
  auto got = run_io([&]() -> Task<std::vector<Result<HeadResult>>> {
    const std::function<void(RingSettings&)> layout = [&](RingSettings& s) {
      s.parallel = conversations;
      s.own_caches = conversations > 1;
      s.max_tokens = 512 * conversations;
    };
    auto ring = co_await open_ring(DType::F16, &layout);
    if (!ring) co_return std::vector<Result<HeadResult>>{std::unexpected(ring.error())};
    int pieces = 0;
    auto node = ring->node_endpoint;
    const AnswerSink sink = [&pieces, node](std::string_view) {
      if (++pieces == 3) node->endpoint->close();
      return true;
    };
    // The three answers fit the ring's cache together (512 cells, or as many each in caches of
    // their own), so that none ends for want of room, the first before its third piece closes the
    // node, while the others go on to the end.
    auto results = co_await answer_at_once(ring->head, prompts, 150, sink);
    cells_left = ring->head->caches->cells->cells_in_use();
    grouped = ring->head->groups->answers();
    ring->head->endpoint->endpoint->close();
    co_return results;
  }());
  ASSERT_EQ(got.size(), prompts.size());
  // An answer whose link was open learns of it as the lone answer does; one that dials again finds
  // the node's port refusing. Either is the ring's loss, worth asking again once placed anew.
  for (const auto& r : got) {
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().message == kNoStandIn || r.error().message == kNextGone)
        << r.error().message;
    EXPECT_EQ(r.error().kind, ErrorKind::Unavailable);
  }
  EXPECT_EQ(cells_left, 0u);
  EXPECT_EQ(grouped, 0u);
}

INSTANTIATE_TEST_SUITE_P(Layouts, RingHeadCaches, ::testing::Values(1u, 3u),
                         [](const ::testing::TestParamInfo<std::uint32_t>& i) {
                           return i.param == 1 ? std::string("OneShared") : std::string("OwnEach");
                         });

TEST(RingHead, AHeadWithTheWholeModelAnswersAloneAndReusesItsConversation) {
  const auto want = reference(kLongPrompt, 10);
  auto got = run_io([&]() -> Task<Result<std::vector<HeadResult>>> {
    auto s = settings("whole", {{0, kHeadLayers + 1}}, DType::F16);
    auto b = co_await open_ring_endpoint(s);
    if (!b) co_return std::unexpected(b.error());
    s.next = address_of(**b);
    auto head = co_await start_ring_head(s, *b);
    if (!head) co_return std::unexpected(head.error());
    std::vector<HeadResult> out;
    const AskerScope nobody;
    const SamplingSettings sampling = greedy();
    const AnswerSink none;
    auto first = co_await answer_on_head(*head, kLongPrompt, sampling, 10, true, none, nobody);
    if (!first) co_return std::unexpected(first.error());
    out.push_back(*first);
    // The same prompt again: the kept conversation is taken over, the answer is the same.
    auto again = co_await answer_on_head(*head, kLongPrompt, sampling, 10, true, none, nobody);
    if (!again) co_return std::unexpected(again.error());
    out.push_back(*again);
    // A sink that stops after the first piece ends the answer early, not with an error.
    const AnswerSink stop = [](std::string_view) { return false; };
    auto stopped = co_await answer_on_head(*head, "Something else entirely, said once", sampling,
                                           10, true, stop, nobody);
    if (!stopped) co_return std::unexpected(stopped.error());
    out.push_back(*stopped);
    (*b)->endpoint->close();
    co_return out;
  }());
  ASSERT_TRUE(got) << got.error().message;
  EXPECT_EQ((*got)[0].tokens, want);
  EXPECT_EQ((*got)[0].kept, 0u);
  EXPECT_EQ((*got)[1].tokens, want);
  EXPECT_GE((*got)[1].kept, 16u);
  EXPECT_LT((*got)[2].tokens.size(), 10u);
}

// Prompts at once on a head that holds the whole model: their steps run together in the engine's
// calls (more steps than calls), and each is its prompt's greedy answer.
TEST(RingHead, PromptsAtOnceOnAHeadWithTheWholeModelShareItsEngineCalls) {
  const std::vector<std::string> prompts{kPrompt, "Hello there, how are you",
                                         "One two three four five six"};
  std::vector<std::vector<std::int32_t>> want;
  for (const auto& p : prompts) want.push_back(reference(p, 8));
  const std::uint64_t calls = step_counters().engine_calls, steps = step_counters().engine_steps;
  auto got = run_io([&]() -> Task<Result<std::vector<HeadResult>>> {
    auto s = settings("whole-at-once", {{0, kHeadLayers + 1}}, DType::F16);
    auto b = co_await open_ring_endpoint(s);
    if (!b) co_return std::unexpected(b.error());
    s.next = address_of(**b);
    auto head = co_await start_ring_head(s, *b);
    if (!head) co_return std::unexpected(head.error());
    auto results = co_await answer_at_once(*head, prompts, 8, AnswerSink{});
    (*b)->endpoint->close();
    co_return collect_head_results(std::move(results));
  }());
  ASSERT_TRUE(got) << got.error().message;
  for (std::size_t i = 0; i < prompts.size(); ++i)
    EXPECT_EQ((*got)[i].tokens, want[i]) << prompts[i];
  EXPECT_GT(step_counters().engine_steps - steps, step_counters().engine_calls - calls);
}

TEST(RingHead, ANodeThatLeavesEndsTheAnswerWithItsError) {
  auto got = run_io([]() -> Task<Result<HeadResult>> {
    auto ring = co_await open_ring(DType::F16);
    if (!ring) co_return std::unexpected(ring.error());
    int pieces = 0;
    auto node = ring->node_endpoint;
    // The node goes away in the middle of the answer.
    AnswerSink sink = [&pieces, node](std::string_view) {
      if (++pieces == 3) node->endpoint->close();
      return true;
    };
    const AskerScope nobody;
    const SamplingSettings sampling = greedy();
    auto r =
        co_await answer_on_head(ring->head, kPrompt, sampling, 400, true, std::move(sink), nobody);
    // Its cells went back: a new answer could have them all.
    EXPECT_EQ(ring->head->caches->cells->cells_in_use(), 0u);
    ring->head->endpoint->endpoint->close();
    co_return r;
  }());
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message, kNoStandIn);
  // A ring that lost a node is worth asking again once the model is placed anew.
  EXPECT_EQ(got.error().kind, ErrorKind::Unavailable);
}

// On a ring of three, the last node's ring is stopped from outside (its device follows a new plan)
// while it holds the answer's next step: the answer ends at once with that reason, not at the
// ring's silence limit. The node's engine is paused meanwhile, so that the step is surely there.
TEST(RingHead, ARingStoppedOnANodeEndsTheAnswerAtOnce) {
  auto got = run_io([]() -> Task<Result<HeadResult>> {
    auto ring = co_await open_ring_of_three(DType::F16);
    if (!ring) co_return std::unexpected(ring.error());
    auto ex = co_await asio::this_coro::executor;
    RingOfThree* r = &*ring;
    const pid_t last = r->contexts.back()->engine->unshared_handle().process().pid();
    int pieces = 0;
    AnswerSink sink = [&pieces, r, ex, last](std::string_view) {
      if (++pieces != 3) return true;
      ::kill(last, SIGSTOP);
      asio::co_spawn(
          ex,
          [r, last]() -> Task<void> {
            co_await sleep_for(std::chrono::seconds(1));
            r->loops.back().reset();
            ::kill(last, SIGCONT);
          },
          asio::detached);
      return true;
    };
    const AskerScope nobody;
    const SamplingSettings sampling = greedy();
    using namespace asio::experimental::awaitable_operators;
    const auto start = Clock::now();
    auto raced = co_await (
        answer_on_head(ring->head, kPrompt, sampling, 400, true, std::move(sink), nobody) ||
        sleep_for(std::chrono::seconds(60)));
    const auto took = Clock::now() - start;
    ::kill(last, SIGCONT);
    ring->close();
    if (raced.index() == 1) co_return fail("the answer hung");
    EXPECT_EQ(pieces, 3);
    EXPECT_LT(took, std::chrono::seconds(30));
    co_return std::get<0>(std::move(raced));
  }());
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message, kRingStopped);
}

// On a ring of three, the last node's device is gone before a question comes (its loop and its
// endpoint closed, its port refusing): the node before it finds so when it dials, and the answer
// ends at once with that reason, not when a new plan stops the ring.
TEST(RingHead, ANextNodeGoneBeyondTheFirstEndsTheAnswerAtOnce) {
  auto got = run_io([]() -> Task<Result<HeadResult>> {
    auto ring = co_await open_ring_of_three(DType::F16);
    if (!ring) co_return std::unexpected(ring.error());
    ring->loops.back().reset();
    ring->nodes.back()->endpoint->close();
    const AskerScope nobody;
    const SamplingSettings sampling = greedy();
    using namespace asio::experimental::awaitable_operators;
    auto raced = co_await (answer_on_head(ring->head, kPrompt, sampling, 8, true, {}, nobody) ||
                           sleep_for(std::chrono::seconds(60)));
    ring->close();
    if (raced.index() == 1) co_return fail("the answer hung");
    co_return std::get<0>(std::move(raced));
  }());
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message, kNextGone);
  EXPECT_EQ(got.error().kind, ErrorKind::Unavailable);
}

// On a ring of two engines with forks on: a follow-up of the same prompt takes the kept
// conversation over on both, one that shares only its start forks it at the first token that
// differs, and when the node has lost the kept cache the head runs the prompt again whole; every
// answer is the whole model's.
TEST(RingHead, ARingReusesAndForksKeptConversationsAndRunsAgainWhenANodeLostOne) {
  const auto want = reference(kLongPrompt, 10);
  const auto want_branch = reference(kBranch, 10);
  auto got = run_io([&]() -> Task<Result<std::vector<HeadResult>>> {
    auto ring = co_await open_ring(DType::F16);
    if (!ring) co_return std::unexpected(ring.error());
    ring->head->caches->fork = true;
    const std::vector<const std::string*> prompts{&kLongPrompt, &kLongPrompt, &kBranch};
    auto answered = co_await answer_each(ring->head, prompts);
    if (!answered) co_return answered;
    std::vector<HeadResult> out = std::move(*answered);
    // The node forgets every conversation it holds; the head still counts on them.
    std::set<std::uint64_t> held;
    {
      std::lock_guard lock(ring->node->cached_lock);
      held.insert(ring->node->cached.begin(), ring->node->cached.end());
    }
    if (held.empty()) co_return fail("the node holds no conversation");
    co_await forget_requests(ring->node, std::move(held));
    const std::vector<const std::string*> again{&kLongPrompt};
    auto lost = co_await answer_each(ring->head, again);
    if (!lost) co_return lost;
    out.push_back(lost->front());
    ring->close();
    co_return out;
  }());
  ASSERT_TRUE(got) << got.error().message;
  ASSERT_EQ(got->size(), 4u);
  EXPECT_EQ((*got)[0].tokens, want);
  EXPECT_EQ((*got)[0].kept, 0u);
  EXPECT_EQ((*got)[1].tokens, want);
  EXPECT_GE((*got)[1].kept, 16u);
  EXPECT_EQ((*got)[2].tokens, want_branch);
  EXPECT_GE((*got)[2].kept, 16u);
  EXPECT_LT((*got)[2].kept, (*got)[2].prompt_tokens);
  EXPECT_EQ((*got)[3].tokens, want);
  EXPECT_EQ((*got)[3].kept, 0u);  // run again whole
}

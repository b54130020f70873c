// Engine calls under the engine lock, the engine batcher and the conversation caches, on a real
// engine with a fixture model.
#include <gtest/gtest.h>
#include <signal.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <cmath>
#include <cstring>
#include <numeric>
#include <stdexcept>

#include "harness.hpp"
#include "tavrin/ring/context.hpp"
#include "tavrin/ring/head_text.hpp"
#include "tavrin/ring/step_counters.hpp"

using namespace tavrin::ring;
using namespace tavrin::ring::testing;
using tavrin::Bytes;

namespace {

std::vector<std::int32_t> tokens(std::size_t n, std::int32_t first = 1) {
  std::vector<std::int32_t> t(n);
  std::iota(t.begin(), t.end(), first);
  return t;
}

}  // namespace

// Steps of 200 tokens that reach the batcher together run in pieces, one prompt after another;
// each gets its own rows, as the step gives them in one engine call, and its own work.
TEST(RingSteps, BatcherRunsStepsThatMeetInPieces) {
  auto ctx = start_context({{0, 2}}, DType::F32);
  ASSERT_TRUE(ctx);
  ASSERT_TRUE(ctx->gather) << "the engine runs one request per step";
  run_async([&]() -> Task<void> {
    auto ex = co_await asio::this_coro::executor;
    auto& c = step_counters();
    const auto calls = c.engine_calls.load();
    std::vector<std::optional<tavrin::Result<Bytes>>> out(3);
    for (int i = 0; i < 3; ++i)
      asio::co_spawn(
          ex,
          [&, i]() -> Task<void> {
            out[i] = co_await run_engine_step(ctx, 0, tokens(200, 10 * i + 1), 100 + i, 0, false);
          },
          asio::detached);
    while (!(out[0] && out[1] && out[2])) co_await sleep_for(std::chrono::milliseconds(10));
    EXPECT_GE(c.engine_calls.load() - calls, 600u / kPieceTokens);
    // The same steps without the batcher, each in one engine call.
    ctx->gather = false;
    for (int i = 0; i < 3; ++i) {
      EXPECT_TRUE(*out[i]) << (*out[i] ? "" : (*out[i]).error().message);
      EXPECT_EQ(ctx->work->open_counts(100 + i)->layer_tokens, 2u * 200);
      (void)co_await drop_call(ctx->engine, ctx->windows[0].shard, 100 + i);  // room in the cache
      auto whole = co_await run_engine_step(ctx, 0, tokens(200, 10 * i + 1), 200 + i, 0, false);
      EXPECT_TRUE(whole) << (whole ? "" : whole.error().message);
      (void)co_await drop_call(ctx->engine, ctx->windows[0].shard, 200 + i);
      if (!*out[i] || !whole) continue;
      EXPECT_EQ((*out[i])->size(), 200u * ctx->hidden_size * 4);
      EXPECT_EQ(whole->size(), (*out[i])->size());
      if (whole->size() != (*out[i])->size()) continue;
      std::vector<float> got((*out[i])->size() / 4), want(got.size());
      std::memcpy(got.data(), (*out[i])->data(), (*out[i])->size());
      std::memcpy(want.data(), whole->data(), whole->size());
      float worst = 0, largest = 0;
      for (std::size_t k = 0; k < got.size(); ++k) {
        worst = std::max(worst, std::abs(got[k] - want[k]));
        largest = std::max(largest, std::abs(want[k]));
      }
      // Runs of other lengths round differently; rows out of order or at other positions differ
      // wholly.
      EXPECT_LE(worst, 1e-2f * std::max(largest, 1.0f)) << "step " << i;
    }
    ctx->batcher.reset();  // its queue lives on this executor
  });
}

// A batch samples the logits of each step that names a sampler in the same call: the token is the
// greedy choice of the step's own row; a step without a sampler gets none, and a sampler the engine
// does not know fails that step's token alone.
TEST(RingSteps, BatchSamplesTheStepsThatNameASampler) {
  auto ctx = start_context({{0, static_cast<std::int32_t>(kLayers) + 1}}, DType::F32);
  ASSERT_TRUE(ctx);
  run_async([&]() -> Task<void> {
    const auto& w = ctx->windows[0];
    auto sampler = co_await new_sampler_call(ctx->engine, tavrin::engine_host::SamplerSettings{});
    EXPECT_TRUE(sampler) << (sampler ? "" : sampler.error().message);
    if (!sampler) co_return;
    std::vector<RunStep> steps;
    steps.push_back(RunStep{tokens(5), 1, 0, 5, StepMode::plain, DType::F32, *sampler});
    steps.push_back(RunStep{tokens(3, 7), 2, 0, 3, StepMode::plain, DType::F32, std::nullopt});
    steps.push_back(RunStep{tokens(4, 3), 3, 0, 4, StepMode::plain, DType::F32, *sampler + 1000});
    steps.push_back(RunStep{tokens(2, 9), 4, 0, 2, StepMode::plain, DType::F32, *sampler});
    auto out = co_await batch_run_call(ctx->engine, w, true, std::move(steps));
    EXPECT_TRUE(out) << (out ? "" : out.error().message);
    if (!out) co_return;
    for (std::size_t i : {0u, 3u}) {
      const auto& o = (*out)[i];
      EXPECT_TRUE(o.token && *o.token) << i;
      const auto greedy = greedy_tokens(logit_rows(o.bytes, ctx->vocab_size));
      if (o.token && *o.token && greedy.size() == 1) {
        EXPECT_EQ(**o.token, greedy[0]) << i;
      }
    }
    EXPECT_FALSE((*out)[1].token);
    EXPECT_TRUE((*out)[2].token && !*(*out)[2].token);
    EXPECT_EQ((*out)[2].bytes.size(), 1u * ctx->vocab_size * 4);

    // Batches in which every step names a sampler (sampled as soon as the engine has run): the same
    // greedy choices, and an unknown sampler still fails its own step alone.
    const std::uint32_t known = *sampler, unknown = *sampler + 1000;
    const std::vector<std::vector<std::uint32_t>> batches{
        {known}, {known, known, known}, {known, unknown}};
    std::uint64_t request = 10;
    for (const auto& samplers : batches) {
      std::vector<RunStep> all;
      for (std::size_t i = 0; i < samplers.size(); ++i)
        all.push_back(RunStep{tokens(3 + i, static_cast<std::int32_t>(2 * i + 1)), ++request, 0,
                              static_cast<std::uint32_t>(3 + i), StepMode::plain, DType::F32,
                              samplers[i]});
      auto sampled = co_await batch_run_call(ctx->engine, w, true, std::move(all));
      EXPECT_TRUE(sampled) << (sampled ? "" : sampled.error().message);
      if (!sampled) continue;
      for (std::size_t i = 0; i < samplers.size(); ++i) {
        const auto& o = (*sampled)[i];
        EXPECT_TRUE(o.token) << samplers.size() << " steps, step " << i;
        if (!o.token) continue;
        if (samplers[i] == unknown) {
          EXPECT_FALSE(*o.token) << samplers.size() << " steps, step " << i;
          continue;
        }
        const auto greedy = greedy_tokens(logit_rows(o.bytes, ctx->vocab_size));
        EXPECT_TRUE(*o.token && greedy.size() == 1 && **o.token == greedy[0])
            << samplers.size() << " steps, step " << i;
      }
    }
    (void)co_await free_sampler_call(ctx->engine, *sampler);
  });
}

// On the window with the output head a step without all outputs gives one row of logits, one with
// them a row per token; a poisoned lock fails every later call without touching the engine.
TEST(RingSteps, BatchRowsAndPoisonedLock) {
  auto ctx = start_context({{0, static_cast<std::int32_t>(kLayers) + 1}}, DType::F32);
  ASSERT_TRUE(ctx);
  run_async([&]() -> Task<void> {
    const auto& w = ctx->windows[0];
    EXPECT_TRUE(w.ends_with_output_head());
    std::vector<RunStep> steps;
    steps.push_back(RunStep{tokens(5), 1, 0, 5, StepMode::plain, DType::F32});
    steps.push_back(RunStep{tokens(3), 2, 0, 3, StepMode::all_outputs, DType::F32});
    auto out = co_await batch_run_call(ctx->engine, w, true, std::move(steps));
    EXPECT_TRUE(out) << (out ? "" : out.error().message);
    if (out) {
      EXPECT_EQ((*out)[0].bytes.size(), 1u * ctx->vocab_size * 4);
      EXPECT_EQ((*out)[1].bytes.size(), 3u * ctx->vocab_size * 4);
    }
    // A cut of a conversation the engine does not hold does not stop the run.
    std::vector<RunStep> cut;
    cut.push_back(RunStep{tokens(2), 77, 0, 2, StepMode::cut_back_first, DType::F32});
    EXPECT_TRUE(co_await batch_run_call(ctx->engine, w, true, std::move(cut)));
    auto none = co_await batch_run_call(ctx->engine, w, true, {});
    EXPECT_NE(none.error().message.find("run_many needs at least one step"), std::string::npos)
        << none.error().message;

    auto engine = ctx->engine;
    auto faulty = [engine]() {
      return engine->with(
          [](EngineHandle&) -> tavrin::Result<int> { throw std::runtime_error("a fault"); });
    };
    auto broken = co_await run_on_engine(std::move(faulty));
    EXPECT_EQ(broken.error().message, "the engine call ended abnormally (a fault)");
    auto after = co_await tokenize_call(ctx->engine, w.shard, "hello", true);
    EXPECT_EQ(after.error().message, kPoisonedEngine);
    ctx->batcher.reset();  // its queue lives on this executor
  });
}

// An engine that dies while a step waits for it answers that step, and every later one, with
// the engine's loss (the step's task is not left waiting on a pipe that will never answer), and
// two steps that meet on a lost engine both get it.
TEST(RingSteps, AnEngineThatDiesFailsTheStepsWaitingOnIt) {
  auto ctx = start_context({{0, static_cast<std::int32_t>(kLayers) + 1}}, DType::F32);
  ASSERT_TRUE(ctx);
  run_async([&]() -> Task<void> {
    const auto& w = ctx->windows[0];
    EXPECT_TRUE(co_await token_run_call(ctx->engine, w, 1, 0, tokens(4)));
    auto ex = co_await asio::this_coro::executor;
    // The kill comes once the step has sent its request (the step of 200 tokens takes longer than
    // that turn of the loop, most times; either way it must not wait for good).
    std::optional<tavrin::Result<Bytes>> lost;
    asio::co_spawn(
        ex,
        [&]() -> Task<void> { lost = co_await token_run_call(ctx->engine, w, 1, 4, tokens(200)); },
        asio::detached);
    co_await asio::post(ex, asio::use_awaitable);
    ::kill(ctx->engine->unshared_handle().process().pid(), SIGKILL);
    while (!lost) co_await sleep_for(std::chrono::milliseconds(10));
    if (!*lost) {
      EXPECT_TRUE(lost->error().is(tavrin::ErrorKind::Unavailable)) << lost->error().message;
    }
    std::vector<std::optional<tavrin::Result<Bytes>>> out(2);
    for (int i = 0; i < 2; ++i)
      asio::co_spawn(
          ex,
          [&, i]() -> Task<void> {
            out[i] = co_await token_run_call(ctx->engine, w, 2 + i, 0, tokens(2));
          },
          asio::detached);
    while (!(out[0] && out[1])) co_await sleep_for(std::chrono::milliseconds(10));
    for (const auto& o : out) EXPECT_FALSE(*o);
  });
}

// An engine that stops answering (stopped by SIGSTOP) holds a step no longer than its reply's
// time: the engine is then killed, the step fails as Unavailable with the reason, the calls after
// (on the task and on the blocking pool) fail at once with it, and the watch of the process sees
// its end and the same reason. The step repeats a position its cache holds, so that it waits
// first on a cut of the cache, a small call of 15 seconds.
TEST(RingSteps, AnEngineThatStopsAnsweringIsStoppedAtItsDeadline) {
  auto ctx = start_context({{0, static_cast<std::int32_t>(kLayers) + 1}}, DType::F32);
  ASSERT_TRUE(ctx);
  auto watch = EngineWatch::open(*ctx->engine);
  ASSERT_TRUE(watch) << watch.error().message;
  const std::string reason = "the engine did not answer within 15 s and was stopped";
  run_async([&]() -> Task<void> {
    const auto& w = ctx->windows[0];
    EXPECT_TRUE(co_await token_run_call(ctx->engine, w, 1, 0, tokens(4)));
    auto ex = co_await asio::this_coro::executor;
    std::optional<std::string> ended;
    asio::co_spawn(ex, [&]() -> Task<void> { ended = co_await watch->ended(); }, asio::detached);
    ::kill(ctx->engine->pid(), SIGSTOP);
    auto held = co_await token_run_call(ctx->engine, w, 1, 0, tokens(4));
    EXPECT_FALSE(held);
    if (!held) {
      EXPECT_TRUE(held.error().is(tavrin::ErrorKind::Unavailable));
      EXPECT_EQ(held.error().message, "engine process: " + reason);
    }
    auto step = co_await token_run_call(ctx->engine, w, 2, 0, tokens(2));
    auto blocking = co_await tokenize_call(ctx->engine, w.shard, "hello", true);
    for (const tavrin::Error* e :
         {step ? nullptr : &step.error(), blocking ? nullptr : &blocking.error()}) {
      EXPECT_TRUE(e);
      if (e) EXPECT_EQ(e->message, "engine process: " + reason);
    }
    while (!ended) co_await sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(*ended, reason);
  });
}

// "cached" admits a conversation at position 0 only; cut_back takes a kept one back; forks need a
// cached source; keeping more than four forgets the oldest.
TEST(RingSteps, ConversationCaches) {
  auto ctx = start_context({{0, 2}}, DType::F16);
  ASSERT_TRUE(ctx);
  run_async([&]() -> Task<void> {
    HiddenFrameHeader h;
    h.request_id = 5;
    h.position = 5;
    EXPECT_FALSE(co_await ensure_cache(ctx, 0, h));
    EXPECT_FALSE(ctx->is_cached(5));
    h.position = 0;
    EXPECT_TRUE(co_await ensure_cache(ctx, 0, h));
    EXPECT_TRUE(ctx->is_cached(5));
    EXPECT_TRUE(co_await run_engine_step(ctx, 0, tokens(8), 5, 0, false));

    EXPECT_FALSE(co_await fork_cached(ctx, 0, 999, 6, 4));
    EXPECT_TRUE(co_await fork_cached(ctx, 0, 5, 6, 4));
    EXPECT_TRUE(ctx->is_cached(6));
    // The fork holds the first four positions: it goes on from position 4.
    EXPECT_TRUE(co_await run_engine_step(ctx, 0, tokens(1, 5), 6, 4, false));

    std::vector<std::uint64_t> ended{5};
    co_await keep_conversations(ctx, ended);
    EXPECT_EQ(ctx->kept_ids(), std::vector<std::uint64_t>{5});
    h.request_id = 5;
    h.position = 4;
    h.flags = kCutBack;
    EXPECT_TRUE(co_await ensure_cache(ctx, 0, h));
    EXPECT_TRUE(ctx->kept_ids().empty());
    EXPECT_TRUE(ctx->is_cached(5));
    EXPECT_TRUE(co_await run_engine_step(ctx, 0, tokens(1, 5), 5, 4, false));

    std::vector<std::uint64_t> six{10, 11, 12, 13, 14, 15};
    for (auto id : six) {
      std::lock_guard lock(ctx->cached_lock);
      ctx->cached.insert(id);
    }
    co_await keep_conversations(ctx, six);
    EXPECT_EQ(ctx->kept_ids(), (std::vector<std::uint64_t>{12, 13, 14, 15}));
    EXPECT_FALSE(ctx->is_cached(10));
    EXPECT_FALSE(ctx->is_cached(11));
    EXPECT_TRUE(ctx->is_cached(12));
    EXPECT_TRUE(co_await evict_oldest_kept(ctx));
    EXPECT_EQ(ctx->kept_ids(), (std::vector<std::uint64_t>{13, 14, 15}));
    ctx->batcher.reset();  // its queue lives on this executor
  });
}

// A step that finds the engine full runs again once the oldest kept conversation is gone; a full
// engine with nothing kept, or any other failure, ends it. Only the kind counts, never the text.
TEST(RingSteps, AFullEngineGivesUpKeptConversationsInTurn) {
  auto ctx =
      std::make_shared<RingContext>();  // no windows: giving a conversation up calls no engine
  ctx->kept = {7, 8, 9};
  run_async([&]() -> Task<void> {
    int calls = 0;
    auto full_twice = [&]() -> Task<tavrin::Result<int>> {
      if (++calls <= 2) co_return tavrin::fail(tavrin::ErrorKind::Capacity, "no room");
      co_return 5;
    };
    auto r = co_await retry_on_capacity(ctx, full_twice);
    EXPECT_EQ(r, tavrin::Result<int>(5));
    EXPECT_EQ(calls, 3);
    EXPECT_EQ(ctx->kept_ids(), std::vector<std::uint64_t>{9});

    calls = 0;
    auto reads_full = [&]() -> Task<tavrin::Result<int>> {
      ++calls;
      co_return tavrin::fail("engine: Capacity: the tokens do not fit");
    };
    r = co_await retry_on_capacity(ctx, reads_full);
    EXPECT_EQ(calls, 1);
    EXPECT_EQ(ctx->kept_ids(), std::vector<std::uint64_t>{9});

    calls = 0;
    auto always_full = [&]() -> Task<tavrin::Result<int>> {
      ++calls;
      co_return tavrin::fail(tavrin::ErrorKind::Capacity, "no room");
    };
    r = co_await retry_on_capacity(ctx, always_full);
    EXPECT_TRUE(!r && r.error().is(tavrin::ErrorKind::Capacity));
    EXPECT_EQ(calls, 2);
    EXPECT_TRUE(ctx->kept_ids().empty());
  });
}

// The embedder keeps its engine for one model path; its vectors have unit length.
TEST(RingSteps, EmbedderVectors) {
  std::vector<std::string> texts{"the quick brown fox", "jumps over the lazy dog"};
  auto first = embed_texts(engine_program(), model().model.string(), texts);
  ASSERT_TRUE(first) << first.error().message;
  ASSERT_EQ(first->vectors.size(), 2u);
  EXPECT_GT(first->tokens, 4u);
  for (const auto& v : first->vectors) {
    double squares = 0;
    for (float x : v) squares += static_cast<double>(x) * x;
    EXPECT_NEAR(squares, 1.0, 1e-4);
  }
  auto again = embed_texts(engine_program(), model().model.string(), texts);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->vectors, first->vectors);
  EXPECT_FALSE(embed_texts(engine_program(), (model().dir / "missing.gguf").string(), texts));
}

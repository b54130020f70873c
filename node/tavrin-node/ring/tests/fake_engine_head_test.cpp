// The head's answers on an engine that answers without a process: what the head asks of its
// engine, and what it makes of the answers, with no engine program and no socket.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "harness.hpp"
#include "tavrin/ring/head.hpp"
#include "tavrin/test_support/fake_engine.hpp"

namespace tavrin::ring {
namespace {

using testing::run_async;

constexpr std::uint32_t kLayerCount = 4;

// A head that holds the whole model (layers 0..4 and the output head) on a fake engine.
struct FakeHead {
  std::shared_ptr<test_support::FakeEngine> engine =
      std::make_shared<test_support::FakeEngine>(8, 256);
  RingHandlePtr handle = std::make_shared<RingHandle>();

  explicit FakeHead(asio::any_io_executor ex) {
    auto ctx = std::make_shared<RingContext>();
    WindowSpec w;
    w.window = LayerWindow{0, kLayerCount + 1};
    w.layer_count = kLayerCount;
    w.hidden_size = 8;
    w.record.info.vocab_size = 256;
    ctx->windows.push_back(w);
    ctx->calls = engine;
    ctx->hidden_size = 8;
    ctx->vocab_size = 256;
    ctx->max_tokens = 1024;
    ctx->wire = DType::F32;
    ctx->work = std::make_shared<WorkAccounting>();
    handle->context = ctx;
    handle->settings.max_tokens = 1024;
    handle->settings.chunk = 2;
    handle->caches = std::make_shared<HeadCaches>(1024);
    handle->tasks.emplace(ex, on_ring_task_failure);
  }
};

TEST(FakeEngineHead, TheWholeModelAnswersFromTheEngineAndTheFollowUpTakesTheKeptCacheOver) {
  run_async([]() -> Task<void> {
    FakeHead head(co_await asio::this_coro::executor);
    const SamplingSettings greedy;
    const AnswerSink none;
    const AskerScope nobody;
    // The fake's greedy rule counts on from the prompt's last byte ('t').
    const std::string prompt = "abcdefghijklmnopqrst";
    auto first = co_await answer_on_head(head.handle, prompt, greedy, 4, true, none, nobody);
    EXPECT_TRUE(first) << (first ? "" : first.error().message);
    if (!first) co_return;
    EXPECT_EQ(first->text, "uvwx");
    EXPECT_EQ(first->prompt_tokens, 20u);
    auto calls = head.engine->calls();
    EXPECT_GT(calls.size(), 1u);
    if (calls.size() <= 1) co_return;
    const std::string id = calls[1].substr(4, calls[1].find('@') - 4);
    // The prompt in chunks of 2, then one step a token; the last token sampled is not run.
    std::vector<std::string> expected{"tokenize 20"};
    for (int p = 0; p < 20; p += 2) expected.push_back(fmt::format("run {}@{}+2", id, p));
    for (int p = 20; p < 23; ++p) expected.push_back(fmt::format("run {}@{}+1", id, p));
    expected.push_back("free sampler 1");
    EXPECT_EQ(calls, expected);

    // The follow-up starts with the whole first conversation: the kept cache is cut back to what
    // the engine holds of it (all but the last token sampled) and only the rest runs.
    auto second =
        co_await answer_on_head(head.handle, prompt + "uvwxyz", greedy, 2, true, none, nobody);
    EXPECT_TRUE(second) << (second ? "" : second.error().message);
    if (!second) co_return;
    EXPECT_EQ(second->text, "{|");
    EXPECT_EQ(second->kept, 23u);
    calls = head.engine->calls();
    const std::vector<std::string> follow_up(
        calls.begin() + static_cast<std::ptrdiff_t>(std::min(expected.size(), calls.size())),
        calls.end());
    const std::vector<std::string> expected_follow_up{"tokenize 26",
                                                      fmt::format("cut {}@23", id),
                                                      fmt::format("run {}@23+2", id),
                                                      fmt::format("run {}@25+1", id),
                                                      fmt::format("run {}@26+1", id),
                                                      "free sampler 2"};
    EXPECT_EQ(follow_up, expected_follow_up);
    co_await head.handle->tasks->close();
  });
}

}  // namespace
}  // namespace tavrin::ring

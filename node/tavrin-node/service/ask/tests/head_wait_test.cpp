// This device's wait for its own head: the texts that tell an asker why there is none yet.
#include <gtest/gtest.h>

#include <boost/asio/this_coro.hpp>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "tavrin/service/ask/road.hpp"
#include "tavrin/test_support/run.hpp"

namespace tavrin::service::ask {
namespace {

using namespace std::chrono;

TEST(AskHead, TheWaitForTheHeadAndItsTexts) {
  test_support::run_async([&]() -> network::Task<void> {
    auto held = std::make_shared<runs::RunState>(co_await boost::asio::this_coro::executor);
    auto& run = *held;
    const runs::HeadRun head_run(held);
    auto refusal = [&](milliseconds wait = milliseconds(100)) -> network::Task<std::string> {
      auto got = co_await wait_for_head(head_run, wait);
      co_return got ? std::string("a head") : got.error();
    };
    EXPECT_EQ(co_await refusal(), "this device holds no head (plan 0 here, no part)");
    run.local.plan_version = 7;
    EXPECT_EQ(co_await refusal(), "this device holds no head (plan 7 here, no part)");
    run.local.part = runs::PlanPart{};
    EXPECT_EQ(co_await refusal(), "this device holds no head (plan 7 here, a stage)");
    run.local.start_error = "the engine ran out of memory";
    EXPECT_EQ(co_await refusal(),
              "the model could not start on its head: the engine ran out of memory");
    run.local.head = std::make_shared<runs::HeadEntry>();
    auto entry = co_await wait_for_head(head_run, milliseconds(100));
    CO_ASSERT_TRUE(entry.has_value());
    EXPECT_EQ(*entry, run.local.head);
    EXPECT_FALSE(run.run_lock.held()) << "held only to read the state";

    // The model's start holds the run lock: the fetch in progress says how far it got.
    auto starting = co_await run.run_lock.lock();
    struct Case {
      std::optional<runs::ModelFetch> fetch;
      std::string text;
    } cases[] = {
        {std::nullopt, "the model is still starting: its layers are loading"},
        {runs::ModelFetch{"m", 30, 120}, "the model is still starting: 25% of its layers fetched"},
        {runs::ModelFetch{"m", 300, 1000},
         "the model is still starting: 30% of its layers fetched"},
        {runs::ModelFetch{"m", 200, 100},
         "the model is still starting: 100% of its layers fetched"},
        {runs::ModelFetch{"m", 1ull << 62, 1ull << 63},
         "the model is still starting: 50% of its layers fetched"},
        {runs::ModelFetch{"m", UINT64_MAX, 3},
         "the model is still starting: 100% of its layers fetched"},
        {runs::ModelFetch{"m", 5, 0}, "the model is still starting: its layers are being fetched"},
    };
    for (const auto& c : cases) {
      run.fetching.set(c.fetch);
      const auto began = steady_clock::now();
      EXPECT_EQ(co_await refusal(milliseconds(50)), c.text);
      EXPECT_GE(steady_clock::now() - began, milliseconds(50)) << "it waited for the start";
    }
    // Once an earlier plan settled here, a start that fetches nothing is the part being replaced
    // (a new plan, or its engine started again): the question is told to come back soon.
    run.fault.set(v1::PlanFault{});
    run.fetching.set(std::nullopt);
    EXPECT_EQ(co_await refusal(milliseconds(50)),
              "the model is being placed again: ask again in a few seconds");
    run.fetching.set(runs::ModelFetch{"m", 30, 120});
    EXPECT_EQ(co_await refusal(milliseconds(50)),
              "the model is still starting: 25% of its layers fetched");
  });
}

}  // namespace
}  // namespace tavrin::service::ask

// The tries of a part's engine that stopped: their waits, their end, and when they count afresh.
#include <gtest/gtest.h>

#include "tavrin/service/runs/restart.hpp"

using namespace tavrin::service::runs;
using std::chrono::milliseconds;
using std::chrono::seconds;

TEST(EngineRestarts, TriesWaitLongerEachTimeUntilTheyAreSpent) {
  EngineRestarts record;
  const auto t = RestartClock::time_point{} + seconds(1000);
  for (std::uint32_t n = 1; n <= kEngineTries; ++n) {
    auto next = next_engine_try(record, 7, t + seconds(n));
    ASSERT_TRUE(next);
    EXPECT_EQ(next->number, n);
    EXPECT_EQ(next->wait, milliseconds(1000 << (n - 1)));
  }
  EXPECT_FALSE(next_engine_try(record, 7, t + seconds(30)));
  // Another plan's engine has tries of its own.
  auto other = next_engine_try(record, 8, t + seconds(31));
  ASSERT_TRUE(other);
  EXPECT_EQ(other->number, 1u);
}

// An engine that came back and stopped again within a minute goes on with the count (it keeps on
// with it through the failed tries after); one that ran a minute or more starts it again.
TEST(EngineRestarts, AnEngineThatRanAWhileCountsAfresh) {
  const auto t = RestartClock::time_point{} + seconds(1000);
  struct Case {
    seconds ran;
    std::uint32_t next;
  } cases[] = {
      {seconds(10), 3}, {kSteadyEngine - seconds(1), 3}, {kSteadyEngine, 1}, {seconds(3600), 1}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.ran.count());
    EngineRestarts record;
    ASSERT_TRUE(next_engine_try(record, 7, t));
    ASSERT_TRUE(next_engine_try(record, 7, t + seconds(2)));
    engine_back(record, t + seconds(5));
    auto next = next_engine_try(record, 7, t + seconds(5) + c.ran);
    ASSERT_TRUE(next);
    EXPECT_EQ(next->number, c.next);
    // A failed try long after does not start the count again.
    auto after = next_engine_try(record, 7, t + seconds(5) + c.ran + seconds(600));
    ASSERT_TRUE(after);
    EXPECT_EQ(after->number, c.next + 1);
  }
}

// The one-line text of a device's budget.
#include "tavrin/device/budget_text.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

namespace tavrin::device {
namespace {
struct Window {
  std::uint32_t start_minute, end_minute;
};
// describe_budget is a template, so this plain struct can take the place of the real budget as
// long as it has the members the text is made from.
struct TestBudget {
  std::uint64_t memory_bytes = 0;
  std::uint32_t cpu_cores = 0;
  float gpu_share = 0;
  std::vector<Window> hours;
  bool paused = false, keep_gpu = false;
};
}  // namespace

TEST(Values, BudgetText) {
  // The type is spelled out because it cannot be deduced from nullptr.
  EXPECT_EQ(describe_budget<TestBudget>(nullptr), "none");
  TestBudget b;
  EXPECT_EQ(describe_budget(&b), "half the memory, all cores");
  b.keep_gpu = b.paused = true;
  // A kept GPU wins over the share: the text says "no GPU" and no 50%.
  b.gpu_share = 0.5f;
  EXPECT_EQ(describe_budget(&b), "half the memory, all cores, no GPU, paused");
  TestBudget c;
  c.cpu_cores = 4;
  c.gpu_share = 0.25f;
  // 1140 is 19 * 60 and 480 is 8 * 60.
  c.hours = {{1140, 480}};
  EXPECT_EQ(describe_budget(&c), "half the memory, 4 cores, 25% of the GPU, 19:00\u201308:00");
  c.memory_bytes = 8589934592ull;
  c.cpu_cores = 1;
  c.hours.clear();
  EXPECT_EQ(describe_budget(&c), "8.00 GiB, 1 cores, 25% of the GPU");
}

}  // namespace tavrin::device

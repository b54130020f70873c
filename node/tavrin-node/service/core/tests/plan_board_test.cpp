// The plan board takes only newer plans, counts what it took, and shares its flag with copies.
#include "tavrin/service/core/plan_board.hpp"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

namespace tavrin::service::core {
namespace {

v1::PlacementPlan plan_of(std::uint64_t version) {
  v1::PlacementPlan plan;
  plan.version = version;
  return plan;
}

TEST(PlanBoard, TakesOnlyNewerPlansAndCountsThem) {
  boost::asio::io_context io;
  PlanBoard board(io.get_executor());
  const PlanBoard copy = board;  // a handle: the same board
  auto changes = copy.changes();
  EXPECT_FALSE(board.current().has_value());
  struct Case {
    std::uint64_t version;
    bool taken;
    std::uint64_t held;
  };
  const Case cases[] = {{0, true, 0}, {0, false, 0}, {3, true, 3}, {2, false, 3}, {4, true, 4}};
  std::uint64_t count = 0;
  for (const auto& c : cases) {
    EXPECT_EQ(board.publish(plan_of(c.version)), c.taken) << c.version;
    if (c.taken) ++count;
    EXPECT_EQ(copy.current()->version, c.held) << c.version;
    EXPECT_EQ(changes.value(), count) << c.version;
  }
  EXPECT_FALSE(copy.is_public());
  board.set_public(true);
  EXPECT_TRUE(copy.is_public() && copy.public_flag()->load());
}

}  // namespace
}  // namespace tavrin::service::core

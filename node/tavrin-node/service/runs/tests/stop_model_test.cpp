// StopModel: each stop is the plan that places nothing, one version past the last, and it is
// refused without the cluster key and on a phone.
#include <gtest/gtest.h>

#include <chrono>

#include "model_starts.hpp"
#include "tavrin/service/runs/start_model.hpp"
#include "tavrin/test_support/run.hpp"
#include "tavrin/test_support/temp_folder.hpp"

using namespace tavrin;
using namespace tavrin::service::runs;
using tavrin::service::runs::test_fixture::Starts;

TEST(StopModel, EachStopIsTheNextVersionAndPlacesNothing) {
  test_support::TempFolder dir;
  test_support::run_async([&]() -> network::Task<void> {
    Starts home(co_await boost::asio::this_coro::executor, dir.path, true);
    // Both stops go to the same fixture, so the second has to count on from the first: an empty
    // log gives version 1, then 2.
    for (std::uint64_t version : {1u, 2u}) {
      auto stopped = co_await stop_model(home.parts());
      CO_ASSERT_TRUE(stopped.has_value());
      // The log is read as soon as the stop returns, so the plan must be agreed by then and not
      // merely proposed.
      auto agreed = home.log->agreed();
      CO_ASSERT_TRUE(agreed.plan.has_value());
      auto plan = v1::PlacementPlan::decode(*agreed.plan);
      CO_ASSERT_TRUE(plan.has_value());
      // Only the version is set, so the comparison also proves that the stages, the replicas and
      // the other fields are at their defaults.
      v1::PlacementPlan nothing;
      nothing.version = version;
      EXPECT_EQ(*plan, nothing);
    }
  });
}

TEST(StopModel, RefusesWithoutTheClusterKeyAndOnAPhone) {
  test_support::TempFolder dir;
  struct Case {
    bool holds_cluster_key;
    std::string text;
    api::ApiErrorKind kind;
  };
  // Both cases run on a phone. Without the key the refusal is about the admin, so the key is
  // checked first; with it, the phone itself is the reason.
  const std::vector<Case> cases{
      {false, "only an admin stops the model", api::ApiErrorKind::permission_denied},
      {true, "a phone follows the cluster's plan: stop the model from a computer",
       api::ApiErrorKind::failed_precondition},
  };
  test_support::run_async([&]() -> network::Task<void> {
    for (const auto& c : cases) {
      Starts phone(co_await boost::asio::this_coro::executor, dir.path, false);
      phone.holds_cluster_key = c.holds_cluster_key;
      auto answer = co_await stop_model(phone.parts());
      CO_ASSERT_TRUE(!answer.has_value());
      EXPECT_EQ(answer.error().message, c.text);
      EXPECT_EQ(answer.error().kind, c.kind);
      // A refused stop must leave no plan on the board.
      EXPECT_FALSE(phone.board.current().has_value());
    }
  });
}

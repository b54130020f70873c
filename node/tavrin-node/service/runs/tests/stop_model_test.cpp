// StopModel: each stop is the plan that places nothing, one version past the last, and it is
// refused without the cluster key and on a phone.
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include <chrono>

#include "home_service.hpp"
#include "service_fixture.hpp"
#include "tavrin/service/root/model_start_parts.hpp"
#include "tavrin/service/runs/start_model.hpp"

using namespace tavrin;
using namespace tavrin::service::runs;
using tavrin::service::root::model_starts;
using tavrin::service::root::NodeService;
namespace test_fixture = tavrin::service::root::test_fixture;
using tavrin::service::root::test_fixture::HomeService;
using tavrin::service::root::test_fixture::wait_for_plan;
using tavrin::service::root::test_fixture::with_home_service;

TEST(StopModel, EachStopIsTheNextVersionAndPlacesNothing) {
  with_home_service([](HomeService& home) -> network::Task<void> {
    for (std::uint64_t version : {1u, 2u}) {
      auto stopped = co_await home.ports.models->stop_model();
      CO_ASSERT_TRUE(stopped.has_value());
      auto agreed = home.agreed();
      CO_ASSERT_TRUE(agreed.plan.has_value());
      auto plan = v1::PlacementPlan::decode(*agreed.plan);
      CO_ASSERT_TRUE(plan.has_value());
      v1::PlacementPlan nothing;
      nothing.version = version;
      EXPECT_EQ(*plan, nothing);
      EXPECT_TRUE(co_await wait_for_plan(*home.service, version)) << version;
    }
  });
}

TEST(StopModel, RefusesWithoutTheClusterKeyAndOnAPhone) {
  test_support::TempFolder dir;
  boost::asio::io_context io;
  auto no_key = test_fixture::bare_service(io.get_executor(), dir.path);
  auto phone = test_fixture::bare_service(io.get_executor(), dir.path);
  phone->identity.cluster_key = membership::ClusterKey::generate();
  struct Case {
    std::shared_ptr<NodeService> service;
    std::string text;
    api::ApiErrorKind kind;
  };
  const std::vector<Case> cases{
      {no_key, "only an admin stops the model", api::ApiErrorKind::permission_denied},
      {phone, "a phone follows the cluster's plan: stop the model from a computer",
       api::ApiErrorKind::failed_precondition},
  };
  test_support::run_async([&]() -> network::Task<void> {
    for (const auto& c : cases) {
      auto answer = co_await stop_model(model_starts(c.service));
      CO_ASSERT_TRUE(!answer.has_value());
      EXPECT_EQ(answer.error().message, c.text);
      EXPECT_EQ(answer.error().kind, c.kind);
    }
  });
  EXPECT_FALSE(phone->plans.current_view().has_value());
}

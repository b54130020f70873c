#pragma once
// What starting and stopping a model work with on a computer alone in its cluster, whose log is
// held in memory, or on a phone (no log): a model store in the test's folder, the plan board,
// and this device's role, administrator's right and cluster key as the test sets them. No
// planning pass runs: a start that reaches the planner is refused there.
#include <chrono>
#include <filesystem>
#include <memory>
#include <sstream>

#include <boost/asio/any_io_executor.hpp>

#include "tavrin/network/identity.hpp"
#include "tavrin/service/ledger/settle.hpp"
#include "tavrin/service/log/cluster_log.hpp"
#include "tavrin/service/planner/planning.hpp"
#include "tavrin/service/runs/start_model.hpp"
#include "tavrin/store/model_store.hpp"
#include "tavrin/test_support/fake_log.hpp"

namespace tavrin::service::runs::test_fixture {

struct Starts {
  Starts(boost::asio::any_io_executor executor, const std::filesystem::path& data, bool computer)
      : board(executor) {
    if (computer) {
      // The apply of the members' log: it folds the plans in.
      auto services = service::log::log_apply_services();
      service::ledger::add_ledger_services(services);
      log = std::make_shared<test_support::FakeLog>(key, std::move(services));
    }
    auto opened = store::open_model_store_in(data / "models");
    EXPECT_TRUE(opened.has_value());
    if (opened) models = std::make_shared<store::ModelStore>(std::move(*opened));
  }
  ~Starts() {
    if (models) store::close_model_store(*models);
  }

  network::NodeKey key = network::NodeKey::generate();
  std::shared_ptr<test_support::FakeLog> log;  // none: a phone
  core::PlanBoard board;
  std::shared_ptr<store::ModelStore> models;
  consensus::state::Role role = consensus::state::Role::Admin;
  bool holds_cluster_key = true;
  std::ostringstream said, errors;

  ModelStarts parts() {
    ModelStarts p;
    p.log = log;
    p.apply_wait = std::chrono::seconds(5);
    p.models = models;
    p.output = core::Output(said, errors);
    p.role = [this]() -> Result<consensus::state::Role> { return role; };
    p.is_admin = [this]() -> Result<bool> { return role == consensus::state::Role::Admin; };
    p.has_cluster_key = [this] { return holds_cluster_key; };
    p.highest_version = [board = board](const consensus::state::Agreed& agreed) {
      return planner::highest_plan_version(board, agreed);
    };
    p.plan = [](store::WindowedModel,
                planner::PlanRequest) -> boost::asio::awaitable<Result<planner::BuiltPlan>> {
      co_return fail("no planning pass in this test");
    };
    p.largest_fit = [](const store::WindowedModel&, std::uint32_t, std::uint32_t,
                       planner::PlanRequest) -> std::optional<std::uint32_t> {
      return std::nullopt;
    };
    return p;
  }
};

}  // namespace tavrin::service::runs::test_fixture

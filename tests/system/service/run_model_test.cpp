// Starting a model through the node service on three members on loopback, each offering too
// little memory for the whole model alone: the member that holds the model asks the cluster to run
// it; the plan spreads it over the members, each fetches its layers from the holder and starts its
// engine, and a question answers as the whole model in one engine does. A member whose owner
// pauses it hands its layers to the backup plan and the next question still answers alike;
// stopping the model frees every engine; a run that cannot fit is refused with the reason.
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/thread_pool.hpp>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "asking.hpp"
#include "tavrin/common/encoding.hpp"
#include "tavrin/common/task_group.hpp"
#include "tavrin/common/time.hpp"
#include "tavrin/device/cluster_records.hpp"
#include "tavrin/engine_host/build_choice.hpp"
#include "tavrin/joining/join.hpp"
#include "tavrin/membership/invitation.hpp"
#include "tavrin/models/models_folder.hpp"
#include "tavrin/network/identity.hpp"
#include "tavrin/service/planner/demands.hpp"
#include "tavrin/service/root/ports.hpp"
#include "tavrin/service/root/service.hpp"
#include "tavrin/service/runs/part.hpp"
#include "tavrin/store/import_export.hpp"
#include "tavrin/store/model_store.hpp"
#include "tavrin/test_support/fixture_model.hpp"
#include "tavrin/test_support/greedy.hpp"
#include "tavrin/test_support/loopback.hpp"
#include "tavrin/test_support/run.hpp"
#include "tavrin/test_support/temp_folder.hpp"
#include "three_members.hpp"

namespace tavrin::service::root {
namespace {

using namespace std::chrono;
namespace fs = std::filesystem;
using network::Task;
using system_test::add_model;
using system_test::Asked;
using system_test::eventually;
using system_test::node_of;
using system_test::test_device;

constexpr std::uint32_t kLayers = 6;
constexpr std::uint32_t kGenerate = 16;
const std::string kPrompt = "The quick brown fox jumps over the lazy dog";
const std::string kModelName = "fixture";

std::string engine_base() { return (fs::path(TAVRIN_ENGINE_BIN_DIR) / "tavrin-engine").string(); }

Task<Asked> ask(api::AskPort& api) { return system_test::ask(api, kPrompt, kGenerate); }

TEST(RunModelThroughTheService, PlansFetchesAnswersHandsOffAndStops) {
  test_support::TempFolder tmp;
  ::setenv("TAVRIN_ENGINE", engine_base().c_str(), 1);
  test_support::FixtureModel model(kLayers, 23);
  const auto whole =
      test_support::greedy_answer(engine_host::choose_engine_build(engine_base()).string(),
                                  model.model, kLayers, kPrompt, kGenerate);
  ASSERT_TRUE(whole) << whole.error().message;
  ASSERT_GT(whole->generated, 0u);

  const fs::path holder_dir = tmp / "holder", second_dir = tmp / "second",
                 third_dir = tmp / "third";
  ASSERT_TRUE(system_test::create_test_cluster(holder_dir, test_device("holder")));
  const auto hash = add_model(holder_dir, model.model, kModelName);
  ASSERT_TRUE(hash);
  const auto offered = system_test::two_of_three_offer(holder_dir, *hash);
  ASSERT_TRUE(offered) << offered.error().message;
  const std::uint64_t offer = *offered;

  boost::asio::thread_pool blocking(2);
  test_support::run_async(
      [&]() -> Task<void> {
        auto three = co_await system_test::start_three_members(holder_dir, second_dir, third_dir,
                                                               blocking.get_executor());
        if (!three) {
          ADD_FAILURE() << three.error().message;
          co_return;
        }
        auto& h = *three->members[0].service;
        auto api = three->api;
        std::vector<StartedService*> all = three->all();
        // Every member offers its share; the holder sees their telemetry.
        auto offering = co_await three->offer_each(offer);
        CO_ASSERT_TRUE(offering.has_value());
        // The holder plans from the telemetry it has: wait until it shows every member's new offer.
        auto offers = [&](const NodeId& id) {
          return h.status.telemetry.with([&](const auto& t) {
            auto it = t.find(id);
            return it != t.end() && it->second.memory_offered_bytes > 0 &&
                   it->second.memory_offered_bytes <= offer &&
                   now_unix_ms() - it->second.unix_ms < 4000;
          });
        };
        for (auto* s : all)
          CO_ASSERT_TRUE(
              co_await eventually([&] { return offers(s->service->id()); }, seconds(60)));

        // A run that cannot fit: the cache of this many tokens is larger than the three offer.
        v1::RunModelRequest too_big;
        too_big.context = 4'000'000;
        too_big.dry_run = true;
        auto refused = co_await api.models->run_model(too_big);
        CO_ASSERT_TRUE(!refused.has_value());
        EXPECT_TRUE(refused.error().message.starts_with("it does not fit: the model needs "))
            << refused.error().message;

        v1::RunModelRequest run;
        run.mode = v1::PLAN_MODE_LATENCY;
        run.context = 2048;
        auto started = co_await api.models->run_model(run);
        // A solve has 0.9 s of wall-clock time: on a machine busy with the rest of the suite it can
        // run out before the solver found a plan, which a person would meet by asking again.
        for (int again = 0; again < 2 && !started &&
                            started.error().message == "no plan was found in the time allowed";
             ++again)
          started = co_await api.models->run_model(run);
        EXPECT_TRUE(started.has_value()) << (started ? "" : started.error().message);
        if (!started) co_return;
        CO_ASSERT_TRUE(started->plan.has_value());
        const v1::PlacementPlan plan = *started->plan;
        EXPECT_GE(plan.stages.size(), 2u);
        EXPECT_FALSE(plan.backups.empty());

        auto runs_plan = [&](std::uint64_t version) {
          return std::all_of(all.begin(), all.end(), [&](StartedService* s) {
            const auto current = s->service->plans.current_view();
            if (!current || current->version != version) return false;
            auto part = runs::part_of_plan(*current, s->service->id());
            if (!part) return true;
            return s->service->plans.run.stages.with(
                [&](const auto& st) { return !st.empty() && st.front().plan_version == version; });
          });
        };
        CO_ASSERT_TRUE(co_await eventually([&] { return runs_plan(plan.version); }, seconds(300)));
        const Asked first = co_await ask(*api.ask);
        EXPECT_TRUE(first.answered()) << first.what();
        EXPECT_EQ(first.text, whole->text);

        // The owner of a stage after the head pauses it: its layers go to the backup plan.
        std::optional<NodeId> paused;
        for (std::size_t i = 1; i < plan.stages.size() && !paused; ++i)
          paused = node_of(plan.stages[i]);
        CO_ASSERT_TRUE(paused.has_value());
        StartedService* pausing = *std::find_if(
            all.begin(), all.end(), [&](auto* s) { return s->service->id() == *paused; });
        v1::Budget pause;
        pause.memory_bytes = offer;
        pause.paused = true;
        const auto paused_at = steady_clock::now();
        auto set = co_await node_api_ports(pausing->service).device->set_budget(pause);
        CO_ASSERT_TRUE(set.has_value());
        CO_ASSERT_TRUE(co_await eventually(
            [&] {
              auto current = h.plans.current_view();
              return current && current->version > plan.version;
            },
            seconds(60)));
        std::cerr << "the backup plan was taken after "
                  << duration_cast<milliseconds>(steady_clock::now() - paused_at).count()
                  << " ms\n";
        const auto backup = h.plans.current_view().value();
        for (const auto& s : backup.stages) EXPECT_NE(node_of(s), paused);
        CO_ASSERT_TRUE(
            co_await eventually([&] { return runs_plan(backup.version); }, seconds(300)));
        const Asked after = co_await ask(*api.ask);
        EXPECT_TRUE(after.answered()) << after.what();
        EXPECT_EQ(after.text, whole->text);

        // A member that holds the cluster key but has no administrator's right may not stop it.
        NodeService& second = *three->members[1].service;
        second.identity.cluster_key = h.identity.cluster_key;
        auto by_member = co_await node_api_ports(three->members[1].service).models->stop_model();
        second.identity.cluster_key.reset();
        EXPECT_FALSE(by_member.has_value());
        if (!by_member) {
          EXPECT_EQ(by_member.error().message, "only an admin stops the model");
        }
        EXPECT_EQ(h.plans.current_view().value().version, backup.version);

        // Stopping the model frees every engine.
        auto stopped = co_await api.models->stop_model();
        EXPECT_TRUE(stopped.has_value()) << (stopped ? "" : stopped.error().message);
        if (!stopped) co_return;
        CO_ASSERT_TRUE(co_await eventually(
            [&] {
              return std::all_of(all.begin(), all.end(), [](StartedService* s) {
                return s->service->plans.run.stages.with([](const auto& st) { return st.empty(); });
              });
            },
            seconds(60)));

        co_await three->stop_all();
      },
      seconds(560), milliseconds(300));
  blocking.join();
}

}  // namespace
}  // namespace tavrin::service::root

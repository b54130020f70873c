// Many questions at once through a member that is not the head: three members on loopback run a
// fixture model over all three, and 64 questions asked together through a member
// without a head each end answered or refused for want of room with the capacity text; none is
// lost to a refused connection, a reset or a time-out. The members' own connections (the asks to
// the head, the ring's links for every question) pass the limits on connections waiting to be
// accepted that are meant for strangers.
#include <gtest/gtest.h>

#include <boost/asio/thread_pool.hpp>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "tavrin/common/task_group.hpp"
#include "tavrin/common/time.hpp"
#include "tavrin/service/ask/heads.hpp"
#include "tavrin/service/root/ask.hpp"
#include "tavrin/service/root/ports.hpp"
#include "tavrin/service/root/service.hpp"
#include "tavrin/service/runs/part.hpp"
#include "tavrin/test_support/fixture_model.hpp"
#include "tavrin/test_support/run.hpp"
#include "tavrin/test_support/temp_folder.hpp"
#include "three_members.hpp"

// A namespace of its own: the test shares a unity build with the model-run test.
namespace tavrin::service::root::many_questions {
namespace {

using namespace std::chrono;
namespace fs = std::filesystem;
using network::Task;
using system_test::add_model;
using system_test::eventually;
using system_test::test_device;

constexpr std::uint32_t kLayers = 6;
constexpr std::size_t kAtOnce = 64;
const std::string kModelName = "fixture";

std::string engine_base() { return (fs::path(TAVRIN_ENGINE_BIN_DIR) / "tavrin-engine").string(); }

// How one question ended: answered (its Done came), or the text of its error.
struct Ended {
  bool answered = false;
  std::optional<std::string> error;
};

Task<Ended> ask_one(std::shared_ptr<api::AskPort> api, std::size_t number) {
  v1::AskRequest r;
  r.prompt = "Question number " + std::to_string(number);
  r.max_tokens = 8;
  r.paths = 1;
  AskStream stream = co_await api->ask(std::move(r));
  Ended out;
  while (auto item = co_await stream.next()) {
    if (!*item)
      out.error = item->error().message;
    else if ((*item)->done())
      out.answered = true;
  }
  co_return out;
}

TEST(ManyQuestionsThroughTheService,
     SixtyFourAtOnceThroughAMemberWithoutAHeadAreAllAnsweredOrRefusedForRoom) {
  test_support::TempFolder tmp;
  ::setenv("TAVRIN_ENGINE", engine_base().c_str(), 1);
  test_support::FixtureModel model(kLayers, 29);
  const fs::path holder_dir = tmp / "holder", second_dir = tmp / "second",
                 third_dir = tmp / "third";
  ASSERT_TRUE(system_test::create_test_cluster(holder_dir, test_device("holder")));
  const auto hash = add_model(holder_dir, model.model, kModelName);
  ASSERT_TRUE(hash);
  // Room for the whole model on each: the plan takes every member (below), and no member's offer
  // cut by the machine's memory pressure leaves the model without a place.
  const std::uint64_t offered = std::uint64_t{1} << 30;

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
        std::vector<StartedService*> all = three->all();
        // A failure on the way stops the members before the test ends.
        bool ready = (co_await three->offer_each(offered)).has_value();
        auto offers = [&](const NodeId& id) {
          return h.status.telemetry.with([&](const auto& t) {
            auto it = t.find(id);
            return it != t.end() && it->second.memory_offered_bytes > 0 &&
                   it->second.memory_offered_bytes <= offered &&
                   now_unix_ms() - it->second.unix_ms < 4000;
          });
        };
        for (auto* s : all)
          ready =
              ready && co_await eventually([&] { return offers(s->service->id()); }, seconds(60));
        if (!ready) {
          ADD_FAILURE() << "the members' offers did not reach the holder";
          co_await three->stop_all();
          co_return;
        }

        v1::RunModelRequest run;
        run.mode = v1::PLAN_MODE_EVERY_DEVICE;
        run.context = 2048;
        auto started = co_await three->api.models->run_model(run);
        for (int again = 0; again < 2 && !started &&
                            started.error().message == "no plan was found in the time allowed";
             ++again)
          started = co_await three->api.models->run_model(run);
        if (!started || !started->plan) {
          ADD_FAILURE() << "the model did not start: "
                        << (started ? "no plan" : started.error().message);
          co_await three->stop_all();
          co_return;
        }
        const v1::PlacementPlan plan = *started->plan;
        auto runs_plan = [&] {
          return std::all_of(all.begin(), all.end(), [&](StartedService* s) {
            const auto current = s->service->plans.current_view();
            if (!current || current->version != plan.version) return false;
            if (!runs::part_of_plan(*current, s->service->id())) return true;
            return s->service->plans.run.stages.with([&](const auto& st) {
              return !st.empty() && st.front().plan_version == plan.version;
            });
          });
        };
        if (!co_await eventually(runs_plan, seconds(300))) {
          ADD_FAILURE() << "the plan did not run";
          co_await three->stop_all();
          co_return;
        }

        // The member that asks heads nothing: every question goes over the network to the head.
        const auto heads = service::ask::plan_heads(plan);
        auto asker = std::find_if(all.begin(), all.end(), [&](StartedService* s) {
          return std::find(heads.begin(), heads.end(), s->service->id()) == heads.end();
        });
        EXPECT_TRUE(asker != all.end()) << "every member heads the model";
        auto api = node_api_ports((asker != all.end() ? *asker : all.back())->service);
        // The ring answers once before the crowd comes.
        Ended warm{};
        for (int i = 0; i < 30 && !warm.answered; ++i) {
          warm = co_await ask_one(api.ask, 0);
          if (!warm.answered) co_await network::sleep_for(seconds(1));
        }
        EXPECT_TRUE(warm.answered) << warm.error.value_or("");

        std::vector<Ended> ended(kAtOnce);
        TaskGroup questions(co_await boost::asio::this_coro::executor);
        for (std::size_t i = 0; i < kAtOnce; ++i)
          questions.spawn(
              [](std::shared_ptr<api::AskPort> a, std::size_t n, Ended& out) -> Task<void> {
                out = co_await ask_one(std::move(a), n);
              }(api.ask, i + 1, ended[i]));
        co_await questions.wait();

        std::size_t answered = 0, refused = 0;
        std::map<std::string, std::size_t> lost;
        for (const auto& e : ended) {
          if (e.answered && !e.error)
            ++answered;
          else if (e.error == ask::kAtCapacity)
            ++refused;
          else
            ++lost[e.error.value_or("no end")];
        }
        std::cerr << answered << " answered, " << refused << " refused for room\n";
        for (const auto& [why, n] : lost) ADD_FAILURE() << n << " lost: " << why;
        EXPECT_EQ(answered + refused, kAtOnce);
        EXPECT_GT(answered, 0u);

        co_await three->stop_all();
      },
      seconds(600), milliseconds(300));
  blocking.join();
}

}  // namespace
}  // namespace tavrin::service::root::many_questions

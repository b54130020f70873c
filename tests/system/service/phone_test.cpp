// A phone in a cluster of two computers, all real members on loopback: the phone joins with a
// ticket and announces itself by gossip, asks the first computer for tokens over
// "tavrin/person/1"; the reserve fills from work the first computer settled in the ledger, an
// administrator at the second computer gives the tokens, and the phone's standing shows the gift.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/thread_pool.hpp>

#include <fstream>

#include "members.hpp"
#include "tavrin/common/encoding.hpp"
#include "tavrin/common/task_group.hpp"
#include "tavrin/consensus/state/signing.hpp"
#include "tavrin/device/cluster_records.hpp"
#include "tavrin/network/identity.hpp"
#include "tavrin/service/joining/join_ops.hpp"
#include "tavrin/service/log/presence.hpp"
#include "tavrin/service/people/people_change.hpp"
#include "tavrin/service/people/rights.hpp"
#include "tavrin/service/people/tokens.hpp"
#include "tavrin/service/root/handles.hpp"
#include "tavrin/service/root/joining_parts.hpp"
#include "tavrin/service/root/people_parts.hpp"
#include "tavrin/service/root/ports.hpp"
#include "tavrin/service/root/service.hpp"
#include "tavrin/standins/phone.hpp"
#include "tavrin/test_support/device_profile.hpp"
#include "tavrin/test_support/loopback.hpp"
#include "tavrin/test_support/run.hpp"
#include "tavrin/test_support/temp_folder.hpp"

namespace tavrin::service::root {
namespace {

namespace fs = std::filesystem;
namespace cs = consensus::state;
using namespace std::chrono;
using system_test::eventually;

void confirm_presence(const fs::path& data) {
  std::ofstream(data / log::kPresenceFileName) << log::now_unix_ms() / 1000;
}

// An administrator at the computer, present a moment ago, makes a change there.
network::Task<std::optional<std::string>> change_at_computer(std::shared_ptr<NodeService> computer,
                                                             cs::Change change) {
  confirm_presence(computer->device.data);
  auto refused = co_await people::run_people_change(people_parts(computer), std::move(change));
  if (!refused) co_return std::nullopt;
  co_return std::move(refused->message);
}

// A plan of one stage that holds all 8 layers on `node`, which made it.
v1::PlacementPlan plan_on(const NodeId& node, std::uint64_t version) {
  v1::PlacementPlan plan;
  plan.version = version;
  plan.model.emplace().layer_count = 8;
  plan.model->blake3 = Bytes(32, 7);
  auto& stage = plan.stages.emplace_back();
  stage.node = system_test::wire_id(node);
  stage.layer_begin = 0;
  stage.layer_end = 8;
  plan.source = system_test::wire_id(node);
  return plan;
}

TEST(PhoneSystem, APhoneAsksForTokensAndSeesTheAnswer) {
  test_support::TempFolder home;
  const fs::path desk_dir = home / "desk", study_dir = home / "study", phone_dir = home / "phone";
  ASSERT_TRUE(system_test::create_test_cluster(desk_dir, system_test::test_device("desk")));
  auto phone_key = network::load_or_create_node_key(phone_dir / "node.key");
  ASSERT_TRUE(phone_key);
  const std::string phone_hex = to_hex(phone_key->id().bytes);

  boost::asio::thread_pool blocking(2);
  test_support::run_async(
      [&]() -> network::Task<void> {
        auto executor = co_await boost::asio::this_coro::executor;
        auto start = [&](const fs::path& data, std::string name) {
          test_support::keep_device_profile(data, system_test::test_device(name));
          return start_service(ServiceOptions{data, system_test::test_device(std::move(name)),
                                              test_support::loopback(), false, milliseconds(1000)},
                               blocking.get_executor());
        };
        auto desk_started = co_await start(desk_dir, "desk");
        CO_ASSERT_TRUE(desk_started.has_value());
        auto computer = desk_started->service;
        auto desk_api = node_api_ports(computer);
        const NodeId computer_id = computer->id();
        // The owner at the desk says yes to every join.
        TaskGroup owner(executor);
        owner.spawn(system_test::confirm_every_join(computer->events.subscribe(executor),
                                                    desk_api.joining));
        auto agreed = [&] { return computer->log.consensus->agreed(); };
        // The computer leads its one-member log once the log has begun.
        CO_ASSERT_TRUE(co_await eventually([&] { return agreed().changes >= 1; }));

        // The phone joins through an invitation.
        auto ticket = joining::create_ticket(joining_parts(computer), seconds(120));
        CO_ASSERT_TRUE(ticket.has_value());
        std::optional<Result<std::unique_ptr<standins::Phone>>> joined;
        boost::asio::co_spawn(
            executor,
            [&]() -> network::Task<void> {
              joined = co_await standins::Phone::join(phone_dir, *ticket, "Pixel");
            },
            boost::asio::detached);
        CO_ASSERT_TRUE(co_await eventually([&] { return joined.has_value(); }));
        CO_ASSERT_TRUE(joined->has_value());
        auto& phone = **joined;
        CO_ASSERT_TRUE(co_await eventually([&] { return agreed().members.contains(phone_hex); }));

        // A second computer joins as well.
        auto study_joined =
            co_await system_test::join_by_ticket(*desk_api.joining, study_dir, "study");
        EXPECT_TRUE(study_joined.has_value()) << study_joined.error().message;
        CO_ASSERT_TRUE(study_joined.has_value());
        auto study_started = co_await start(study_dir, "study");
        CO_ASSERT_TRUE(study_started.has_value());
        auto study = study_started->service;
        const std::string study_hex = to_hex(study->id().bytes);
        CO_ASSERT_TRUE(co_await eventually([&] {
          return study->log.consensus->agreed().members.contains(phone_hex) &&
                 agreed().members.contains(study_hex);
        }));

        // Gossip tells the computer that the new member is a phone.
        CO_ASSERT_TRUE((co_await phone->announce()).has_value());
        CO_ASSERT_TRUE(co_await eventually([&] {
          return computer->status.devices.with([&](const auto& devices) {
            auto it = devices.find(phone->id());
            return it != devices.end() && it->second.platform == v1::PLATFORM_ANDROID;
          });
        }));
        CO_ASSERT_TRUE(co_await eventually([&] {
          return computer->status.telemetry.with(
              [&](const auto& t) { return t.contains(phone->id()); });
        }));

        // No policy yet: nothing to ask for.
        auto refused = co_await phone->ask_for_tokens(computer_id, 500, "the quarterly report");
        CO_ASSERT_TRUE(refused.has_value());
        EXPECT_EQ(refused->dump(),
                  R"({"error":"this cluster counts no tokens: there is nothing to ask for",)"
                  R"("kind":"precondition"})");
        cs::Policy policy;
        policy.daily = 1000;
        policy.reserve_percent = 50;
        cs::Change set_policy{cs::change::SetPolicy{policy}};
        EXPECT_EQ(co_await change_at_computer(computer, std::move(set_policy)), std::nullopt);

        auto asked = co_await phone->ask_for_tokens(computer_id, 500, " the quarterly\treport ");
        CO_ASSERT_TRUE(asked.has_value());
        EXPECT_EQ(asked->dump(), R"({"ok":true})");
        auto before = co_await phone->standing(computer_id);
        CO_ASSERT_TRUE(before.has_value());
        EXPECT_EQ(before->at("role"), "user");
        EXPECT_EQ(before->at("asked_tokens"), 500);
        EXPECT_EQ(before->at("tokens_left"), 1000);
        const auto open = computer->people->requests().list();
        CO_ASSERT_EQ(open.size(), 1u);
        EXPECT_EQ(open[0].reason, "the quarterly report");

        // A gift needs tokens that members earned for the reserve, and none did yet, so the ask
        // stays open; then the administrator at the desk leaves it for later.
        cs::Change give{cs::change::Give{phone_hex, 500}};
        EXPECT_EQ(co_await change_at_computer(computer, std::move(give)),
                  std::optional<std::string>("the reserve does not hold that many tokens"));
        auto still = co_await phone->standing(computer_id);
        CO_ASSERT_TRUE(still.has_value());
        EXPECT_EQ(still->at("asked_tokens"), 500);
        v1::DismissRequestRequest later;
        later.member = system_test::wire_id(phone->id());
        auto dismissed = co_await desk_api.cluster->dismiss_request(std::move(later));
        EXPECT_TRUE(dismissed.has_value()) << dismissed.error().message;
        auto after = co_await phone->standing(computer_id);
        CO_ASSERT_TRUE(after.has_value());
        EXPECT_EQ(after->at("asked_tokens"), 0);
        EXPECT_EQ(after->at("asked_at_ms"), 0);
        EXPECT_EQ(after->at("tokens_left"), 1000);

        // The phone asks again.
        auto again =
            co_await phone->ask_for_tokens(computer_id, 500, "the quarterly report, really");
        CO_ASSERT_TRUE(again.has_value());
        EXPECT_EQ(again->dump(), R"({"ok":true})");

        // The desk earns for the reserve: it runs a plan of its own that the cluster log holds,
        // finishes a request of 9,000 layer tokens over its window (the 8 layers and the output
        // head: 1,000 tokens), and settles it in a signed ledger batch; half goes to the reserve.
        auto& desk_log = *computer->log.consensus->cluster_log;
        const v1::PlacementPlan plan = plan_on(computer_id, 3);
        auto writing =
            desk_log.write(cs::sign_plan(desk_log.parts().node_key, plan.encode_to_bytes()));
        auto planned = co_await std::move(writing);
        EXPECT_EQ(planned, std::nullopt);
        CO_ASSERT_TRUE(!planned.has_value());
        CO_ASSERT_TRUE(co_await eventually([&] {
          auto view = computer->plans.current_view();
          return view && view->version == plan.version;
        }));
        computer->plans.run.work->add_work(700, ring::WorkCounts{.layer_tokens = 9000});
        computer->plans.run.work->finish_request_work(700);
        CO_ASSERT_TRUE(co_await eventually([&] {
          return people::reserve_tokens_left(study->log.consensus->agreed()) >= 500'000;
        }));

        // The desk makes the person at the study an administrator, who gives from there.
        v1::SetPersonRequest promote;
        promote.member = system_test::wire_id(study->id());
        promote.role = "admin";
        confirm_presence(desk_dir);
        auto promoted = co_await desk_api.cluster->set_person(std::move(promote));
        EXPECT_TRUE(promoted.has_value()) << promoted.error().message;
        CO_ASSERT_TRUE(co_await eventually([&] {
          return people::is_admin(study->log.consensus->agreed(), study_hex,
                                  study->identity.cluster.cluster_id);
        }));
        confirm_presence(study_dir);
        v1::GiveTokensRequest gift;
        gift.member = system_test::wire_id(phone->id());
        gift.tokens = 500;
        auto given = co_await node_api_ports(study).cluster->give_tokens(std::move(gift));
        EXPECT_TRUE(given.has_value()) << given.error().message;

        // The phone sees the gift at the desk, once the desk applied it: the ask is answered and
        // the tokens are there.
        CO_ASSERT_TRUE(co_await eventually([&] { return agreed().accounts.contains(phone_hex); }));
        auto seen = co_await phone->standing(computer_id);
        CO_ASSERT_TRUE(seen.has_value());
        EXPECT_EQ(seen->at("asked_tokens"), 0);
        EXPECT_EQ(seen->at("tokens_left"), 1500);
        EXPECT_TRUE(
            computer->people->requests().token_requests(agreed(), log::now_unix_ms()).empty());

        // The phone may not look at the cluster's administration, nor leave asks for later: the
        // refusals name their kind, by which the phone answers its person.
        auto view = co_await phone->ask(computer_id, "view");
        CO_ASSERT_TRUE(view.has_value());
        EXPECT_EQ(view->dump(),
                  R"({"error":"only an administrator's phone asks this","kind":"forbidden"})");
        auto dismissal = co_await phone->ask(computer_id, "dismiss\n" + phone_hex);
        CO_ASSERT_TRUE(dismissal.has_value());
        EXPECT_EQ(dismissal->dump(),
                  R"({"error":"only an administrator leaves a request for later",)"
                  R"("kind":"forbidden"})");

        // Made an administrator, the phone asks to change the person of a member the cluster
        // does not have.
        cs::Change promote_phone{
            cs::change::SetPerson{phone_hex, cs::Person{cs::Role::Admin, "", false, ""}}};
        EXPECT_EQ(co_await change_at_computer(computer, std::move(promote_phone)), std::nullopt);
        CO_ASSERT_TRUE(co_await eventually([&] {
          return people::is_admin(agreed(), phone_hex, computer->identity.cluster.cluster_id);
        }));
        const cs::Change stranger{
            cs::change::SetPerson{std::string(64, '5'), cs::Person{cs::Role::User, "", false, ""}}};
        auto missing =
            co_await phone->ask(computer_id, "ask\n{\"change\":" + cs::change_json(stranger) + "}");
        CO_ASSERT_TRUE(missing.has_value());
        EXPECT_EQ(missing->dump(), R"({"error":"no such member","kind":"not found"})");

        co_await phone->close();
        co_await system_test::stop(*study_started);
        co_await system_test::stop(*desk_started);
        co_await owner.close();
      },
      seconds(300), milliseconds(300));
  blocking.join();
}

}  // namespace
}  // namespace tavrin::service::root

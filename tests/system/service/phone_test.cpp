// A phone in a cluster of one computer, both real members on loopback: the phone joins with a
// ticket and announces itself by gossip, asks the computer for tokens over "tavrin/person/1", the
// administrator at the computer answers the ask, and the phone's standing shows the answer.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/thread_pool.hpp>

#include <fstream>

#include "tavrin/common/encoding.hpp"
#include "tavrin/device/cluster_records.hpp"
#include "tavrin/network/identity.hpp"
#include "tavrin/service/log/presence.hpp"
#include "tavrin/service/node/backend.hpp"
#include "tavrin/service/node/handles.hpp"
#include "tavrin/service/node/join_ops.hpp"
#include "tavrin/service/node/people_change.hpp"
#include "tavrin/service/node/service.hpp"
#include "tavrin/standins/phone.hpp"
#include "tavrin/test_support/run.hpp"
#include "tavrin/test_support/temp_folder.hpp"

namespace tavrin::service::node {
namespace {

namespace fs = std::filesystem;
namespace cs = consensus::state;
using namespace std::chrono;

v1::DeviceInfo computer_device() {
  v1::DeviceInfo d;
  d.name = "desk";
  d.platform = v1::PLATFORM_LINUX;
  d.cpu_model = "cpu";
  d.cpu_cores = 4;
  d.memory_total_bytes = 1ull << 34;
  return d;
}

// Polls `ready` every 100 ms for at most `limit`.
template <class F>
network::Task<bool> eventually(F ready, seconds limit = seconds(60)) {
  const auto deadline = steady_clock::now() + limit;
  while (steady_clock::now() < deadline) {
    if (ready()) co_return true;
    co_await network::sleep_for(milliseconds(100));
  }
  co_return ready();
}

// An administrator at the computer, present a moment ago, makes a change there.
network::Task<std::optional<std::string>> change_at_computer(std::shared_ptr<NodeService> computer, cs::Change change) {
  std::ofstream(computer->device.data / log::kPresenceFileName) << log::now_unix_ms() / 1000;
  co_return co_await run_people_change(std::move(computer), std::move(change));
}

TEST(PhoneSystem, APhoneAsksForTokensAndSeesTheAnswer) {
  test_support::TempFolder home;
  const fs::path desk = home / "desk", phone_dir = home / "phone";
  auto id_of = [](const fs::path& dir) -> Result<NodeId> {
    auto key = network::load_or_create_node_key(dir / "node.key");
    if (!key) return std::unexpected(key.error());
    return key->id();
  };
  ASSERT_TRUE(device::create_home_cluster(desk, "Home", computer_device(), {}, id_of));
  auto phone_key = network::load_or_create_node_key(phone_dir / "node.key");
  ASSERT_TRUE(phone_key);
  const std::string phone_hex = to_hex(phone_key->id().bytes);

  boost::asio::thread_pool blocking(1);
  test_support::run_async(
      [&]() -> network::Task<void> {
        ServiceOptions options{desk, computer_device(), *network::parse_socket_addr("127.0.0.1:0"), false,
                               milliseconds(1000)};
        auto started = co_await start_service(std::move(options), blocking.get_executor());
        CO_ASSERT_TRUE(started.has_value());
        auto computer = started->service;
        const NodeId computer_id = computer->id();
        auto agreed = [&] { return computer->log.consensus->agreed(); };
        // The computer leads its one-member log once the log has begun.
        CO_ASSERT_TRUE(co_await eventually([&] { return agreed().changes >= 1; }));

        // The phone joins through an invitation; the owner at the computer says yes.
        auto ticket = create_ticket(*computer, seconds(120));
        CO_ASSERT_TRUE(ticket.has_value());
        std::optional<Result<std::unique_ptr<standins::Phone>>> joined;
        boost::asio::co_spawn(
            co_await boost::asio::this_coro::executor,
            [&]() -> network::Task<void> { joined = co_await standins::Phone::join(phone_dir, *ticket, "Pixel"); },
            boost::asio::detached);
        CO_ASSERT_TRUE(co_await eventually([&] { return join_answers(*computer, phone_key->id(), true) || joined; }));
        CO_ASSERT_TRUE(co_await eventually([&] { return joined.has_value(); }));
        CO_ASSERT_TRUE(joined->has_value());
        auto& phone = **joined;
        CO_ASSERT_TRUE(co_await eventually([&] { return agreed().members.contains(phone_hex); }));

        // Gossip tells the computer that the new member is a phone.
        CO_ASSERT_TRUE((co_await phone->announce()).has_value());
        CO_ASSERT_TRUE(co_await eventually([&] {
          return computer->status.devices.with([&](const auto& devices) {
            auto it = devices.find(phone->id());
            return it != devices.end() && it->second.platform == v1::PLATFORM_ANDROID;
          });
        }));
        CO_ASSERT_TRUE(co_await eventually([&] { return computer->status.telemetry.with([&](const auto& t) {
          return t.contains(phone->id());
        }); }));

        // No policy yet: nothing to ask for.
        auto refused = co_await phone->ask_for_tokens(computer_id, 500, "the quarterly report");
        CO_ASSERT_TRUE(refused.has_value());
        EXPECT_EQ(refused->dump(), R"({"error":"this cluster counts no tokens: there is nothing to ask for"})");
        cs::Policy policy;
        policy.daily = 1000;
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
        const auto open = computer->people.requests.list();
        CO_ASSERT_EQ(open.size(), 1u);
        EXPECT_EQ(open[0].reason, "the quarterly report");

        // The administrator at the computer answers: a gift needs tokens that members earned for
        // the reserve, and none did yet, so the ask stays open; then it is left for later.
        cs::Change give{cs::change::Give{phone_hex, 500}};
        EXPECT_EQ(co_await change_at_computer(computer, std::move(give)),
                  std::optional<std::string>("the reserve does not hold that many tokens"));
        auto still = co_await phone->standing(computer_id);
        CO_ASSERT_TRUE(still.has_value());
        EXPECT_EQ(still->at("asked_tokens"), 500);
        v1::DismissRequestRequest later;
        later.member.emplace().ed25519_public_key = Bytes(phone->id().bytes.begin(), phone->id().bytes.end());
        auto dismissed = co_await node_api_backend(computer)->dismiss_request(std::move(later));
        EXPECT_TRUE(dismissed.has_value()) << dismissed.error().message;
        auto after = co_await phone->standing(computer_id);
        CO_ASSERT_TRUE(after.has_value());
        EXPECT_EQ(after->at("asked_tokens"), 0);
        EXPECT_EQ(after->at("asked_at_ms"), 0);
        EXPECT_EQ(after->at("tokens_left"), 1000);

        // The phone may not look at the cluster's administration.
        auto view = co_await phone->ask(computer_id, "view");
        CO_ASSERT_TRUE(view.has_value());
        EXPECT_EQ(view->dump(), R"({"error":"only an administrator's phone asks this"})");

        co_await phone->close();
        for (auto& t : started->tasks) co_await t->abort();
        computer->log.consensus->raft->stop();
        co_await started->router->shutdown();
      },
      seconds(240), milliseconds(200));
  blocking.join();
}

}  // namespace
}  // namespace tavrin::service::node

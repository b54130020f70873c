// The start-up step of a device that loaded a recovery file, on a service that starts twice on
// one data folder: the next start makes the device an administrator again.
#include <gtest/gtest.h>

#include <sodium.h>

#include <boost/asio/thread_pool.hpp>

#include "setup_fixture.hpp"
#include "tavrin/common/files.hpp"
#include "tavrin/common/time.hpp"
#include "tavrin/consensus/state/signing.hpp"
#include "tavrin/membership/token.hpp"
#include "tavrin/service/people/recovery_ops.hpp"
#include "tavrin/service/people/rights.hpp"
#include "tavrin/test_support/run.hpp"
#include "tavrin/test_support/temp_folder.hpp"

namespace tavrin::service::root {
namespace {

namespace fs = std::filesystem;
using namespace test_fixture;
using people::kRecoveredMarker;

// Signs `change` with the cluster key and writes it; waits until the agreed state moved on.
network::Task<bool> write_by_cluster_key(StartedService& started,
                                         const consensus::state::Change& change) {
  auto& log = *started.service->log.consensus->cluster_log;
  const auto before = log.agreed()->changes;
  SecretKey secret = membership::cluster_key_secret_bytes(*started.service->identity.cluster_key);
  auto signer = consensus::state::SigningKey::from_seed(secret.span());
  sodium_memzero(secret.bytes.data(), secret.bytes.size());
  auto command = consensus::state::sign_change(signer, before, change, now_unix_ms());
  (void)co_await log.write(std::move(command));
  co_return co_await eventually([&] { return log.agreed()->changes > before; });
}

TEST(AdminByRecoveryFileAtStart, TheNextStartMakesTheDeviceAnAdministratorAndKeepsItsPerson) {
  test_support::TempFolder dir;
  ASSERT_TRUE(make_cluster(dir.path, "Home"));
  boost::asio::thread_pool blocking(1);
  std::string self;
  // First run: the device's person is made a plain user of the lab.
  test_support::run_async(
      [&]() -> network::Task<void> {
        auto started = co_await start_member(dir.path, blocking.get_executor());
        CO_ASSERT_TRUE(started.has_value());
        self = started->service->id().text();
        auto& log = *started->service->log.consensus->cluster_log;
        CO_ASSERT_TRUE(co_await eventually([&] { return log.agreed()->members.contains(self); }));
        // Another administrator first: the cluster never goes without one.
        const auto other = network::NodeKey::generate().id();
        auto token = membership::issue_membership_token(
            *started->service->identity.cluster_key, other,
            {membership::MemberRight::Node, membership::MemberRight::User,
             membership::MemberRight::Admin},
            now_unix_ms() / 1000);
        CO_ASSERT_TRUE(token.has_value());
        // (named values: g++ 12 frees temporaries of an awaited expression twice)
        consensus::state::Command add{consensus::state::command::AddMember{other.text(), *token}};
        (void)co_await log.write(std::move(add));
        CO_ASSERT_TRUE(
            co_await eventually([&] { return log.agreed()->members.contains(other.text()); }));
        consensus::state::Person user;
        user.role = consensus::state::Role::User;
        user.department = "lab";
        user.reserve = true;
        consensus::state::Change demote{consensus::state::change::SetPerson{self, user}};
        CO_ASSERT_TRUE(co_await write_by_cluster_key(*started, demote));
        EXPECT_FALSE(people::is_admin(*log.agreed(), self, log.parts().cluster_id));
        co_await stop_member(*started);
      },
      std::chrono::seconds(120), std::chrono::milliseconds(200));
  // A recovery file was loaded since: the marker is there.
  ASSERT_TRUE(write_file_atomic(dir / kRecoveredMarker, std::string_view()));
  test_support::run_async(
      [&]() -> network::Task<void> {
        auto started = co_await start_member(dir.path, blocking.get_executor());
        CO_ASSERT_TRUE(started.has_value());
        CO_ASSERT_TRUE(co_await eventually([&] { return !fs::exists(dir / kRecoveredMarker); },
                                           std::chrono::seconds(90)));
        auto agreed = started->service->log.consensus->cluster_log->agreed();
        EXPECT_TRUE(people::is_admin(*agreed, self, started->service->identity.cluster.cluster_id));
        const auto& person = agreed->people.at(self);
        EXPECT_EQ(person.department, "lab");
        EXPECT_TRUE(person.reserve);
        co_await stop_member(*started);
      },
      std::chrono::seconds(150), std::chrono::milliseconds(200));
  blocking.join();
}

}  // namespace
}  // namespace tavrin::service::root

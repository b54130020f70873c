// The recovery file from the service: who may seal it and with what password, and the start-up
// step that makes a device that loaded one an administrator again.
#include <gtest/gtest.h>

#include <sodium.h>

#include <boost/asio/thread_pool.hpp>

#include "lone_people.hpp"
#include "service_fixture.hpp"
#include "setup_fixture.hpp"
#include "tavrin/common/files.hpp"
#include "tavrin/common/time.hpp"
#include "tavrin/consensus/state/signing.hpp"
#include "tavrin/device/recovery_file.hpp"
#include "tavrin/service/joining/door_ops.hpp"
#include "tavrin/service/people/recovery_ops.hpp"
#include "tavrin/service/people/rights.hpp"
#include "tavrin/service/root/joining_parts.hpp"
#include "tavrin/service/root/ports.hpp"
#include "tavrin/test_support/run.hpp"
#include "tavrin/test_support/temp_folder.hpp"

namespace tavrin::service::root {
namespace {

namespace fs = std::filesystem;
using namespace test_fixture;
using people::kRecoveredMarker;
using people::RecoveryParts;
using people::save_recovery;
using people::take_admin_by_recovery_file;

std::vector<membership::MemberRight> rights_of(bool admin) {
  std::vector<membership::MemberRight> rights{membership::MemberRight::Node,
                                              membership::MemberRight::User};
  if (admin) rights.push_back(membership::MemberRight::Admin);
  return rights;
}

// A device without the cluster log whose token carries the admin right or not; with the cluster
// key or not.
std::shared_ptr<NodeService> phone_with(boost::asio::io_context& io, const fs::path& data,
                                        bool admin, bool holds_key) {
  auto service = bare_service(
      io.get_executor(), data,
      member_identity(membership::ClusterKey::generate(), rights_of(admin), holds_key));
  service->identity.cluster.cluster_name = "Home";
  return service;
}

// The people of such a device, built alone; `forged`: its token does not verify.
std::shared_ptr<people::People> phone_people(const fs::path& data,
                                             const people::DeviceTable& devices, bool admin,
                                             bool holds_key, bool forged = false) {
  const auto key = network::NodeKey::generate();
  const auto cluster = membership::ClusterKey::generate();
  auto handles = people::lone::handles(key, devices, cluster.id(), data);
  handles.token = *membership::issue_membership_token(cluster, key.id(), rights_of(admin),
                                                      now_unix_ms() / 1000);
  if (forged) handles.token.back() ^= 1;
  if (holds_key) handles.cluster_key = cluster;
  return people::lone::concern(std::move(handles));
}

TEST(SaveRecovery, OnlyAnAdministratorWithTheKeySealsWithALongPassword) {
  test_support::TempFolder dir;
  const people::DeviceTable devices{"devices"};
  struct Case {
    bool admin, holds_key;
    std::string password;
    std::string refusal;
    RefusalKind kind;
  };
  const std::string no_key =
      "this computer holds no cluster key: make it on the one that made the cluster";
  for (const Case& c :
       {Case{false, true, "twelve chars", "only an admin makes the recovery file",
             RefusalKind::permission_denied},
        Case{true, false, "twelve chars", no_key, RefusalKind::failed_precondition},
        Case{true, true, "eleven char", "a recovery password has 12 characters at least",
             RefusalKind::failed_precondition}}) {
    auto phone = phone_people(dir.path, devices, c.admin, c.holds_key);
    auto answer = save_recovery(phone->parts(), v1::SaveRecoveryRequest{c.password});
    ASSERT_FALSE(answer.has_value()) << c.password;
    EXPECT_EQ(answer.error(), (Refusal{c.refusal, c.kind}));
  }
  // A token that does not verify is the refusal's text.
  auto forged = phone_people(dir.path, devices, true, true, true);
  EXPECT_FALSE(save_recovery(forged->parts(), v1::SaveRecoveryRequest{"twelve chars"}).has_value());

  auto phone = phone_people(dir.path, devices, true, true);
  auto sealed = save_recovery(phone->parts(), v1::SaveRecoveryRequest{"twelve chars"});
  ASSERT_TRUE(sealed.has_value()) << sealed.error().message;
  const std::string& text = sealed->text;
  auto opened = device::open_recovery_file(
      {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()}, "twelve chars");
  ASSERT_TRUE(opened.has_value()) << opened.error().message;
  EXPECT_EQ(opened->id(), phone->parts().cluster_key->id());
  EXPECT_TRUE(fs::is_empty(dir.path)) << "the node keeps no copy";
}

TEST(OpenDoor, TheAdministratorTestComesFirstAndTheTimeIsCapped) {
  test_support::TempFolder dir;
  boost::asio::io_context io;
  const std::int64_t now = 1'700'000'000'000;
  // Closing on a device that is no administrator is refused like opening.
  auto user = phone_with(io, dir.path, false, true);
  auto refused = joining::open_door(joining_parts(user), v1::OpenDoorRequest{0}, now);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(),
            (Refusal{"only an admin opens the door", RefusalKind::permission_denied}));
  auto keyless = phone_with(io, dir.path, true, false);
  EXPECT_EQ(joining::open_door(joining_parts(keyless), v1::OpenDoorRequest{5}, now).error().kind,
            RefusalKind::failed_precondition);

  auto admin = phone_with(io, dir.path, true, true);
  auto opened = joining::open_door(joining_parts(admin), v1::OpenDoorRequest{1000}, now);
  ASSERT_TRUE(opened.has_value());
  EXPECT_EQ(opened->until_unix_ms, now + 480 * 60'000);
  EXPECT_EQ(admin->device.door.until_ms->load(), now + 480 * 60'000);
  // A new opening replaces the time; it does not add to it.
  EXPECT_EQ(joining::open_door(joining_parts(admin), v1::OpenDoorRequest{2}, now)->until_unix_ms,
            now + 120'000);
  for (int i = 0; i < 2; ++i) {
    EXPECT_EQ(joining::open_door(joining_parts(admin), v1::OpenDoorRequest{0}, now)->until_unix_ms,
              0);
    EXPECT_EQ(admin->device.door.until_ms->load(), 0);
  }
}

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

TEST(AdminByRecoveryFile, TheNextStartMakesTheDeviceAnAdministratorAndKeepsItsPerson) {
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

TEST(AdminByRecoveryFile, NothingWithoutTheClusterKey) {
  test_support::TempFolder dir;
  ASSERT_TRUE(write_file_atomic(dir / kRecoveredMarker, std::string_view()));
  // Without the cluster key the marker is left alone.
  test_support::run_async([&]() -> network::Task<void> {
    RecoveryParts parts{dir.path, network::NodeKey::generate().id(), std::nullopt, nullptr};
    co_await take_admin_by_recovery_file(std::move(parts));
  });
  EXPECT_TRUE(fs::exists(dir / kRecoveredMarker));
}

}  // namespace
}  // namespace tavrin::service::root

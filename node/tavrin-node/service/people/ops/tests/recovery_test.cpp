// The recovery file from the service: who may seal it and with what password, and the start-up
// step that makes a device that loaded one an administrator again; and who opens the door.
#include <gtest/gtest.h>

#include <atomic>
#include <sstream>

#include "lone_people.hpp"
#include "tavrin/common/files.hpp"
#include "tavrin/common/time.hpp"
#include "tavrin/device/recovery_file.hpp"
#include "tavrin/service/joining/door_ops.hpp"
#include "tavrin/service/joining/invitations.hpp"
#include "tavrin/service/people/recovery_ops.hpp"
#include "tavrin/service/people/rights.hpp"
#include "tavrin/test_support/run.hpp"
#include "tavrin/test_support/temp_folder.hpp"

namespace tavrin::service::people {
namespace {

namespace fs = std::filesystem;

std::vector<membership::MemberRight> rights_of(bool admin) {
  std::vector<membership::MemberRight> rights{membership::MemberRight::Node,
                                              membership::MemberRight::User};
  if (admin) rights.push_back(membership::MemberRight::Admin);
  return rights;
}

// The people of a device without the cluster log whose token carries the admin right or not,
// with the cluster key or not, built alone; `forged`: its token does not verify.
std::shared_ptr<People> phone_people(const fs::path& data, const DeviceTable& devices, bool admin,
                                     bool holds_key, bool forged = false) {
  const auto key = network::NodeKey::generate();
  const auto cluster = membership::ClusterKey::generate();
  auto handles = lone::handles(key, devices, cluster.id(), data);
  handles.token = *membership::issue_membership_token(cluster, key.id(), rights_of(admin),
                                                      now_unix_ms() / 1000);
  if (forged) handles.token.back() ^= 1;
  if (holds_key) handles.cluster_key = cluster;
  return lone::concern(std::move(handles));
}

// The joining concern's parts of a device whose people are `people`, asking them whether it is an
// administrator.
joining::JoiningParts door_parts(const std::shared_ptr<People>& people) {
  auto p = people->parts();
  return joining::JoiningParts{.self = p.device.id(),
                               .cluster = p.device.cluster(),
                               .cluster_key = p.cluster_key,
                               .store = nullptr,
                               .peers = p.peers,
                               .log = {},
                               .invitations = std::make_shared<joining::JoiningPart>(),
                               .door_until_ms = std::make_shared<std::atomic<std::int64_t>>(0),
                               .discovery = nullptr,
                               .cluster_name = [] { return std::string("Home"); },
                               .caller_is_admin = [people] { return people->is_admin(); },
                               .output = {}};
}

struct Door {
  Door(const fs::path& data, bool admin, bool holds_key)
      : people(phone_people(data, devices, admin, holds_key)), parts(door_parts(people)) {}
  DeviceTable devices{"devices"};
  std::shared_ptr<People> people;
  joining::JoiningParts parts;
};

// The cluster log of a lone computer as the recovery step writes to it.
class RecoveryOnFakeLog final : public RecoveryLog {
 public:
  explicit RecoveryOnFakeLog(std::shared_ptr<test_support::FakeLog> log) : log_(std::move(log)) {}
  std::shared_ptr<const consensus::state::Agreed> applied() const override {
    return log_->applied();
  }
  network::Task<std::optional<std::string>> write(consensus::state::Command command) override {
    return log_->write(std::move(command));
  }

 private:
  std::shared_ptr<test_support::FakeLog> log_;
};

TEST(SaveRecovery, OnlyAnAdministratorWithTheKeySealsWithALongPassword) {
  test_support::TempFolder dir;
  const DeviceTable devices{"devices"};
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
  const std::int64_t now = 1'700'000'000'000;
  // Closing on a device that is no administrator is refused like opening.
  Door user(dir.path, false, true);
  auto refused = joining::open_door(user.parts, v1::OpenDoorRequest{0}, now);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(),
            (Refusal{"only an admin opens the door", RefusalKind::permission_denied}));
  Door keyless(dir.path, true, false);
  EXPECT_EQ(joining::open_door(keyless.parts, v1::OpenDoorRequest{5}, now).error().kind,
            RefusalKind::failed_precondition);

  Door admin(dir.path, true, true);
  auto opened = joining::open_door(admin.parts, v1::OpenDoorRequest{1000}, now);
  ASSERT_TRUE(opened.has_value());
  EXPECT_EQ(opened->until_unix_ms, now + 480 * 60'000);
  EXPECT_EQ(admin.parts.door_until_ms->load(), now + 480 * 60'000);
  // A new opening replaces the time; it does not add to it.
  EXPECT_EQ(joining::open_door(admin.parts, v1::OpenDoorRequest{2}, now)->until_unix_ms,
            now + 120'000);
  for (int i = 0; i < 2; ++i) {
    EXPECT_EQ(joining::open_door(admin.parts, v1::OpenDoorRequest{0}, now)->until_unix_ms, 0);
    EXPECT_EQ(admin.parts.door_until_ms->load(), 0);
  }
}

TEST(AdminByRecoveryFile, TheStepMakesTheDeviceAnAdministratorAndKeepsItsPerson) {
  lone::Computer home;
  const std::string self = home.me();
  // Another administrator, and this device's person a plain user of the lab.
  const auto other = network::NodeKey::generate().id();
  home.log->change_state([&](consensus::state::Agreed& state) {
    state.members[other.text()] =
        home.token_of(other, {membership::MemberRight::Node, membership::MemberRight::Admin});
    state.people[other.text()].role = consensus::state::Role::Admin;
    state.people[self] = consensus::state::Person{
        .role = consensus::state::Role::User, .department = "lab", .reserve = true};
  });
  EXPECT_FALSE(is_admin(home.agreed(), self, home.cluster_key.id()));
  // A recovery file was loaded since: the marker is there.
  ASSERT_TRUE(write_file_atomic(home.data.path / kRecoveredMarker, std::string_view()));
  std::ostringstream said, errors;
  test_support::run_async([&]() -> network::Task<void> {
    co_await take_admin_by_recovery_file(
        RecoveryParts{.data = home.data.path,
                      .self = home.key.id(),
                      .cluster_key = home.cluster_key,
                      .log = std::make_shared<RecoveryOnFakeLog>(home.log),
                      .out = core::Output(said, errors),
                      .attempts = 3,
                      .pause = std::chrono::milliseconds(10)});
  });
  EXPECT_FALSE(fs::exists(home.data.path / kRecoveredMarker));
  EXPECT_EQ(said.str(), kAdminByRecovery);
  const auto agreed = home.agreed();
  EXPECT_TRUE(is_admin(agreed, self, home.cluster_key.id()));
  const auto& person = agreed.people.at(self);
  EXPECT_EQ(person.department, "lab");
  EXPECT_TRUE(person.reserve);
  // One write: the next look finds the device an administrator.
  EXPECT_EQ(home.log->written().size(), 1u);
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
}  // namespace tavrin::service::people

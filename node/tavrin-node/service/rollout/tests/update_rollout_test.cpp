// An update rolled out on a one-member computer: the offer and stop files that the command line
// leaves become changes of the cluster log, and the desktop app's requests get the channel file
// and the installer only while the rollout runs, the device's turn has come and the installer is
// kept.
#include <gtest/gtest.h>

#include <sodium.h>

#include <array>
#include <fstream>

#include <boost/asio/io_context.hpp>
#include <boost/asio/this_coro.hpp>

#include "tavrin/common/encoding.hpp"
#include "tavrin/common/files.hpp"
#include "tavrin/common/json_io.hpp"
#include "tavrin/common/time.hpp"
#include "tavrin/network/members.hpp"
#include "tavrin/service/log/cluster_log.hpp"
#include "tavrin/service/rollout/kept.hpp"
#include "tavrin/service/rollout/update_rollout.hpp"
#include "tavrin/test_support/fake_log.hpp"
#include "tavrin/test_support/run.hpp"
#include "tavrin/test_support/temp_folder.hpp"

using namespace tavrin;
namespace cs = tavrin::consensus::state;
namespace fs = std::filesystem;
namespace rollout = tavrin::service::rollout;

namespace {

std::string text_of(const std::optional<Bytes>& bytes) {
  return bytes ? std::string(bytes->begin(), bytes->end()) : "(none)";
}

// A computer alone in its cluster, whose administrator it is, with the rollout over a log held in
// memory; its people's changes go to that log as its own.
struct Computer {
  Computer() {
    log->change_state([&](cs::Agreed& state) {
      state.people[key.id().text()] = cs::Person{.role = cs::Role::Admin};
    });
    rollout::SubmitPeople people =
        [log = log](cs::Change change) -> network::Task<std::optional<Error>> {
      if (auto refused = co_await log->submit_change(std::move(change)))
        co_return Error(std::move(*refused));
      co_return std::nullopt;
    };
    book = std::make_shared<rollout::Rollout>(
        rollout::RolloutHandles{.log = service::core::LogAccess(log),
                                .self = key.id(),
                                .data = data.path,
                                .members = members,
                                .endpoint = nullptr,
                                .devices = &devices,
                                .submit_people = std::move(people),
                                .output = {}});
  }

  test_support::TempFolder data;
  network::NodeKey key = network::NodeKey::generate();
  std::shared_ptr<network::MemberSet> members =
      std::make_shared<network::MemberSet>(std::vector<NodeId>{key.id()});
  rollout::DeviceTable devices{"devices"};
  std::shared_ptr<test_support::FakeLog> log =
      std::make_shared<test_support::FakeLog>(key, service::log::log_apply_services());
  std::shared_ptr<rollout::Rollout> book;
};

network::Task<void> pass(rollout::Rollout& book) {
  TaskGroup fetches(co_await boost::asio::this_coro::executor);
  auto following = book.follow(fetches);
  co_await std::move(following);
  co_await fetches.wait();
}

}  // namespace

TEST(UpdateRollout, OfferTurnInstallerAndStopOnAComputer) {
  test_support::run_async([]() -> network::Task<void> {
    Computer home;
    auto& book = *home.book;
    const std::string platform = rollout::this_platform();
    const Bytes installer{'s', 'e', 't', 'u', 'p', '!'};
    std::array<std::uint8_t, crypto_hash_sha256_BYTES> digest{};
    crypto_hash_sha256(digest.data(), installer.data(), installer.size());
    const cs::File file{platform, "setup", to_hex(digest), installer.size(), "sig"};

    // No rollout: the app's version is recorded, and nothing is offered.
    EXPECT_FALSE(book.update_files(platform + ".json", "1.4.0"));
    EXPECT_EQ(book.app_version(), "1.4.0");
    EXPECT_FALSE(book.update_files(platform + ".json", ""));
    EXPECT_EQ(book.app_version(), "1.4.0");

    // The command line's offer becomes the rollout; the file goes.
    const cs::Offer offer{"2.0", "notes", {file}, 1};
    json::Writer w(true);
    write_json(w, offer);
    CO_ASSERT_TRUE(write_file_atomic(rollout::offer_path(home.data.path), w.str()));
    co_await pass(book);
    auto update = home.log->agreed().update;
    CO_ASSERT_TRUE(update.has_value());
    EXPECT_EQ(update->offer, offer);
    EXPECT_FALSE(update->stopped);
    EXPECT_FALSE(fs::exists(rollout::offer_path(home.data.path)));
    // Alone in the cluster, this device is in the first wave; the only member has nothing to fetch
    // from, so nothing is offered to the app until the installer is kept.
    EXPECT_TRUE(rollout::is_my_update_turn(*home.members, home.key.id(), *update));
    EXPECT_FALSE(book.update_files(platform + ".json", ""));

    CO_ASSERT_TRUE(write_file_atomic(rollout::installer_path(home.data.path, file), installer));
    const std::string channel = text_of(book.update_files(platform + ".json", ""));
    EXPECT_NE(channel.find("\"url\":\"/updates/" + file.sha256 + "\""), std::string::npos)
        << channel;
    EXPECT_NE(channel.find("\"version\":\"2.0\""), std::string::npos) << channel;

    EXPECT_FALSE(book.updating());
    const std::int64_t before = now_unix_ms();
    EXPECT_EQ(book.update_files(file.sha256, ""), installer);
    auto updating = book.updating();
    CO_ASSERT_TRUE(updating.has_value());
    EXPECT_EQ(updating->version, "2.0");
    EXPECT_GE(updating->since_unix_ms, before);
    // The installer is also handed out by its place, for a reader in pieces; a channel file is not.
    EXPECT_EQ(book.update_installer(file.sha256, ""),
              rollout::installer_path(home.data.path, file));
    EXPECT_FALSE(book.update_installer(platform + ".json", ""));
    // A file in the folder that the offer does not name is not handed out.
    const std::string stranger(64, 'e');
    CO_ASSERT_TRUE(
        write_file_atomic(rollout::updates_path(home.data.path) / stranger, std::string_view("x")));
    EXPECT_FALSE(book.update_files(stranger, ""));

    // With more members, this device may wait for a later wave.
    std::vector<NodeId> others;
    while (rollout::is_my_update_turn(*home.members, home.key.id(), *update)) {
      others.push_back(network::NodeKey::generate().id());
      network::add_to_member_set(*home.members, others.back());
    }
    EXPECT_FALSE(book.update_files(platform + ".json", ""));
    EXPECT_FALSE(book.update_files(file.sha256, ""));
    for (const auto& id : others) network::member_set_remove(*home.members, id);

    // The command line's stop stops the rollout; after it nothing is offered.
    fs::create_directories(rollout::updates_path(home.data.path));
    std::ofstream(rollout::stop_path(home.data.path)).flush();
    co_await pass(book);
    update = home.log->agreed().update;
    CO_ASSERT_TRUE(update.has_value());
    EXPECT_TRUE(update->stopped);
    EXPECT_FALSE(fs::exists(rollout::stop_path(home.data.path)));
    EXPECT_FALSE(book.update_files(platform + ".json", ""));
    EXPECT_FALSE(book.update_files(file.sha256, ""));
  });
}

TEST(UpdateRollout, ADeviceWithoutTheLogOffersNothing) {
  test_support::TempFolder data;
  rollout::DeviceTable devices{"devices"};
  const auto id = network::NodeKey::generate().id();
  rollout::Rollout phone(rollout::RolloutHandles{
      .log = {},
      .self = id,
      .data = data.path,
      .members = std::make_shared<network::MemberSet>(std::vector<NodeId>{id}),
      .endpoint = nullptr,
      .devices = &devices,
      .submit_people = {},
      .output = {}});
  EXPECT_FALSE(phone.update_files(rollout::this_platform() + ".json", "1.4.0"));
  EXPECT_EQ(phone.app_version(), "1.4.0");
}

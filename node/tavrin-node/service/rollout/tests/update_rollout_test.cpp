// An update rolled out on a running one-member computer: the offer and stop files that the command
// line leaves become changes of the cluster log, and the desktop app's requests get the channel
// file and the installer only while the rollout runs, the device's turn has come and the installer
// is kept.
#include <gtest/gtest.h>

#include <sodium.h>

#include <array>

#include "tavrin/common/encoding.hpp"
#include "tavrin/common/files.hpp"
#include "tavrin/common/json_io.hpp"
#include "tavrin/common/time.hpp"
#include "tavrin/device/update_files.hpp"
#include "tavrin/network/members.hpp"
#include "tavrin/service/rollout/kept.hpp"
#include "tavrin/service/rollout/update_rollout.hpp"
#include "tavrin/service/root/update_parts.hpp"

#include "home_service.hpp"
#include "service_fixture.hpp"

using namespace tavrin;
using namespace tavrin::service::root;
namespace cs = tavrin::consensus::state;
namespace fs = std::filesystem;
namespace rollout = tavrin::service::rollout;

namespace {

std::string text_of(const std::optional<Bytes>& bytes) {
  return bytes ? std::string(bytes->begin(), bytes->end()) : "(none)";
}

network::Task<void> pass(std::shared_ptr<NodeService> service) {
  TaskGroup fetches(service->executor());
  auto following = rollout::follow_update_rollout(rollout_parts(service), fetches);
  co_await std::move(following);
  co_await fetches.wait();
}

}  // namespace

TEST(UpdateRollout, OfferTurnInstallerAndStopOnARunningComputer) {
  test_fixture::with_home_service([](test_fixture::HomeService& home) -> network::Task<void> {
    auto& service = *home.service;
    const std::string platform = rollout::this_platform();
    const Bytes installer{'s', 'e', 't', 'u', 'p', '!'};
    std::array<std::uint8_t, crypto_hash_sha256_BYTES> digest{};
    crypto_hash_sha256(digest.data(), installer.data(), installer.size());
    const cs::File file{platform, "setup", to_hex(digest), installer.size(), "sig"};

    // No rollout: the app's version is recorded, and nothing is offered.
    EXPECT_FALSE(home.ports.updates->update_file(platform + ".json", "1.4.0"));
    EXPECT_EQ(service.device.app_version.copy(), "1.4.0");
    EXPECT_FALSE(rollout::update_files(rollout_parts(home.service), platform + ".json", ""));
    EXPECT_EQ(service.device.app_version.copy(), "1.4.0");

    // The command line's offer becomes the rollout; the file goes.
    const cs::Offer offer{"2.0", "notes", {file}, 1};
    json::Writer w(true);
    write_json(w, offer);
    CO_ASSERT_TRUE(write_file_atomic(rollout::offer_path(home.data), w.str()));
    co_await pass(home.service);
    auto update = home.agreed().update;
    CO_ASSERT_TRUE(update.has_value());
    EXPECT_EQ(update->offer, offer);
    EXPECT_FALSE(update->stopped);
    EXPECT_FALSE(fs::exists(rollout::offer_path(home.data)));
    // Alone in the cluster, this device is in the first wave; the only member has nothing to fetch
    // from, so nothing is offered to the app until the installer is kept.
    EXPECT_TRUE(rollout::is_my_update_turn(service.peer_access(), service.device_facts(), *update));
    EXPECT_FALSE(rollout::update_files(rollout_parts(home.service), platform + ".json", ""));

    CO_ASSERT_TRUE(write_file_atomic(rollout::installer_path(home.data, file), installer));
    const std::string channel =
        text_of(rollout::update_files(rollout_parts(home.service), platform + ".json", ""));
    EXPECT_NE(channel.find("\"url\":\"/updates/" + file.sha256 + "\""), std::string::npos)
        << channel;
    EXPECT_NE(channel.find("\"version\":\"2.0\""), std::string::npos) << channel;
    // Through the route's backend the address points back at this node.
    auto served = home.ports.updates->update_file(platform + ".json", "");
    CO_ASSERT_TRUE(served.has_value());
    EXPECT_NE(served->find("/updates/" + file.sha256), std::string::npos);

    EXPECT_FALSE(service.device.updating.copy());
    const std::int64_t before = now_unix_ms();
    EXPECT_EQ(rollout::update_files(rollout_parts(home.service), file.sha256, ""), installer);
    auto updating = service.device.updating.copy();
    CO_ASSERT_TRUE(updating.has_value());
    EXPECT_EQ(updating->version, "2.0");
    EXPECT_GE(updating->since_unix_ms, before);
    // A file in the folder that the offer does not name is not handed out.
    const std::string stranger(64, 'e');
    CO_ASSERT_TRUE(
        write_file_atomic(rollout::updates_path(home.data) / stranger, std::string_view("x")));
    EXPECT_FALSE(rollout::update_files(rollout_parts(home.service), stranger, ""));

    // With more members, this device may wait for a later wave.
    std::vector<NodeId> others;
    while (rollout::is_my_update_turn(service.peer_access(), service.device_facts(), *update)) {
      others.push_back(network::NodeKey::generate().id());
      network::add_to_member_set(*service.peers.members, others.back());
    }
    EXPECT_FALSE(rollout::update_files(rollout_parts(home.service), platform + ".json", ""));
    EXPECT_FALSE(rollout::update_files(rollout_parts(home.service), file.sha256, ""));
    for (const auto& id : others) network::member_set_remove(*service.peers.members, id);

    // The command line's stop stops the rollout; after it nothing is offered.
    fs::create_directories(rollout::updates_path(home.data));
    std::ofstream(rollout::stop_path(home.data)).flush();
    co_await pass(home.service);
    update = home.agreed().update;
    CO_ASSERT_TRUE(update.has_value());
    EXPECT_TRUE(update->stopped);
    EXPECT_FALSE(fs::exists(rollout::stop_path(home.data)));
    EXPECT_FALSE(rollout::update_files(rollout_parts(home.service), platform + ".json", ""));
    EXPECT_FALSE(rollout::update_files(rollout_parts(home.service), file.sha256, ""));
  });
}

TEST(UpdateRollout, ADeviceWithoutTheLogOffersNothing) {
  test_support::TempFolder data;
  boost::asio::io_context io;
  auto phone = test_fixture::bare_service(io.get_executor(), data.path);
  EXPECT_FALSE(
      rollout::update_files(rollout_parts(phone), rollout::this_platform() + ".json", "1.4.0"));
  EXPECT_EQ(phone->device.app_version.copy(), "1.4.0");
}

TEST(UpdateRollout, TheControlApiSendsTheCheckedUpdateAndStopsIt) {
  test_fixture::with_home_service([](test_fixture::HomeService& home) -> network::Task<void> {
    const Bytes installer{'n', 'e', 'w'};
    std::array<std::uint8_t, crypto_hash_sha256_BYTES> digest{};
    crypto_hash_sha256(digest.data(), installer.data(), installer.size());
    const cs::File file{rollout::this_platform(), "setup", to_hex(digest), installer.size(), "sig"};
    json::Writer w(true);
    write_json(w, cs::Offer{"3.0", "", {file}, 1});
    CO_ASSERT_TRUE(write_file_atomic(device::checked_offer_path(home.data), w.str()));

    // The installer went missing since the load.
    auto missing = co_await service::updates::send_update(update_rights(home.service),
                                                          home.service->device.data, 0);
    CO_ASSERT_TRUE(!missing);
    EXPECT_EQ(missing.error().message, "setup is no longer kept here: load the update file again");

    CO_ASSERT_TRUE(write_file_atomic(rollout::installer_path(home.data, file), installer));
    fs::create_directories(rollout::updates_path(home.data));
    std::ofstream(rollout::stop_path(home.data)).flush();
    auto sent = co_await service::updates::send_update(update_rights(home.service),
                                                       home.service->device.data, 0);
    CO_ASSERT_TRUE(sent.has_value());
    auto update = home.agreed().update;
    CO_ASSERT_TRUE(update.has_value());
    EXPECT_EQ(update->offer.version, "3.0");
    EXPECT_EQ(update->offer.at_once, 1u) << "0 devices at a time means one";
    EXPECT_FALSE(fs::exists(device::checked_offer_path(home.data)));
    EXPECT_FALSE(fs::exists(rollout::stop_path(home.data)));
    auto again = co_await service::updates::send_update(update_rights(home.service),
                                                        home.service->device.data, 2);
    CO_ASSERT_TRUE(!again);
    EXPECT_EQ(again.error().message, "load the update file first");

    auto stopped = co_await service::updates::stop_update(update_rights(home.service));
    CO_ASSERT_TRUE(stopped.has_value());
    EXPECT_TRUE(home.agreed().update->stopped);
    auto twice = co_await service::updates::stop_update(update_rights(home.service));
    CO_ASSERT_TRUE(!twice);
    EXPECT_EQ(twice.error().message, "no update is being offered");
  });
}

// An update sent and stopped through the control API's backend on a running one-member computer:
// the checked offer becomes the cluster's rollout, whose files the updates port then hands out.
#include <gtest/gtest.h>

#include <sodium.h>

#include <array>
#include <fstream>

#include "tavrin/common/encoding.hpp"
#include "tavrin/common/files.hpp"
#include "tavrin/common/json_io.hpp"
#include "tavrin/device/update_files.hpp"
#include "tavrin/service/rollout/kept.hpp"
#include "tavrin/service/root/update_parts.hpp"

#include "home_service.hpp"

using namespace tavrin;
using namespace tavrin::service::root;
namespace cs = tavrin::consensus::state;
namespace fs = std::filesystem;
namespace rollout = tavrin::service::rollout;

// The steps build on each other: each send or stop relies on the files and the agreed state that
// the step before it left.
TEST(UpdateRollout, TheControlApiSendsTheCheckedUpdateAndStopsIt) {
  test_fixture::with_home_service([](test_fixture::HomeService& home) -> network::Task<void> {
    const Bytes installer{'n', 'e', 'w'};
    std::array<std::uint8_t, crypto_hash_sha256_BYTES> digest{};
    crypto_hash_sha256(digest.data(), installer.data(), installer.size());
    // Hash and size are those of the three installer bytes, and the platform is this one, so the
    // channel file asked for below exists for it.
    const cs::File file{rollout::this_platform(), "setup", to_hex(digest), installer.size(), "sig"};
    json::Writer w(true);
    write_json(w, cs::Offer{"3.0", "", {file}, 1});
    // Only the offer is written, not the installer, which makes the first send fail.
    CO_ASSERT_TRUE(write_file_atomic(device::checked_offer_path(home.data), w.str()));

    // The installer went missing since the load.
    auto missing = co_await service::updates::send_update(update_rights(home.service),
                                                          home.service->device.data, 0);
    CO_ASSERT_TRUE(!missing);
    EXPECT_EQ(missing.error().message, "setup is no longer kept here: load the update file again");

    // The refused send left the checked offer in place, so adding the installer is enough for the
    // next one to succeed.
    CO_ASSERT_TRUE(write_file_atomic(rollout::installer_path(home.data, file), installer));
    fs::create_directories(rollout::updates_path(home.data));
    // Leaves an empty stop file, as from an earlier stopped update, to show that a new send
    // removes it.
    std::ofstream(rollout::stop_path(home.data)).flush();
    auto sent = co_await service::updates::send_update(update_rights(home.service),
                                                       home.service->device.data, 0);
    CO_ASSERT_TRUE(sent.has_value());
    // A copy of the state at this moment; the stop further down is checked on a fresh `agreed()`.
    auto update = home.agreed().update;
    CO_ASSERT_TRUE(update.has_value());
    EXPECT_EQ(update->offer.version, "3.0");
    EXPECT_EQ(update->offer.at_once, 1u) << "0 devices at a time means one";
    EXPECT_FALSE(fs::exists(device::checked_offer_path(home.data)));
    EXPECT_FALSE(fs::exists(rollout::stop_path(home.data)));
    // Through the route's backend the channel file points back at this node, and the app's
    // version is recorded.
    auto served = home.ports.updates->update_file(rollout::this_platform() + ".json", "1.4.0");
    CO_ASSERT_TRUE(served.has_value());
    // The channel file names the installer by its hash, not by its file name "setup".
    EXPECT_NE(served->find("/updates/" + file.sha256), std::string::npos);
    EXPECT_EQ(home.service->rollout->app_version(), "1.4.0");
    // The successful send used up the checked offer, so another is refused although the installer
    // is still there.
    auto again = co_await service::updates::send_update(update_rights(home.service),
                                                        home.service->device.data, 2);
    CO_ASSERT_TRUE(!again);
    EXPECT_EQ(again.error().message, "load the update file first");

    auto stopped = co_await service::updates::stop_update(update_rights(home.service));
    CO_ASSERT_TRUE(stopped.has_value());
    // Stopping keeps the update in the agreed state and only marks it.
    EXPECT_TRUE(home.agreed().update->stopped);
    // A stopped update no longer counts as offered, so a second stop is refused rather than
    // repeated silently.
    auto twice = co_await service::updates::stop_update(update_rights(home.service));
    CO_ASSERT_TRUE(!twice);
    EXPECT_EQ(twice.error().message, "no update is being offered");
  });
}

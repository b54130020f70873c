// The offer files of the "updates" folder, over a real update signed with a test key.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "tavrin/device/update_check.hpp"
#include "tavrin/device/update_files.hpp"
#include "tavrin/standins/update.hpp"
#include "tavrin/test_support/temp_folder.hpp"

namespace tavrin::device {
namespace {

namespace fs = std::filesystem;

using test_support::read_all;

// A key made for the test signs the update folder, and its public half goes into the environment
// variable so that the check can verify the folder. data_ and src_ are built from tmp_, so tmp_
// has to stay declared before them.
class UpdateFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    ::setenv(kUpdateKeyVariable, key_.public_base64().c_str(), 1);
    standins::write_update_folder(src_,
                                  {{"linux-x86_64", "0.3.0", "", "a.AppImage", "linux", ""},
                                   {"windows-x86_64", "0.3.0", "", "a.exe", "windows", ""}},
                                  key_);
  }
  void TearDown() override { ::unsetenv(kUpdateKeyVariable); }

  test_support::TempFolder tmp_;
  // Only named here, not created: the first test makes the updates folder itself before it puts a
  // stop file in it.
  fs::path data_ = tmp_ / "data";
  fs::path src_ = tmp_ / "src";
  standins::UpdateKey key_ = standins::make_update_key();
};

TEST_F(UpdateFiles, TheCommandLinesOfferIsKeptIndentedAndAWaitingStopGoes) {
  fs::create_directories(updates_path(data_));
  // The temporary stream creates an empty file and closes it at the end of the statement.
  std::ofstream(stop_path(data_)).flush();
  auto offer = check_offer_file(data_, src_, 4);
  ASSERT_TRUE(offer) << offer.error().message;
  EXPECT_EQ(offer->at_once, 4u);
  EXPECT_EQ(read_all(offer_path(data_)), device::write_offer_json(*offer));
  EXPECT_FALSE(fs::exists(stop_path(data_)));
  // check_offer_file writes the offer itself, not the checked offer that read_checked_offer works
  // from.
  EXPECT_FALSE(fs::exists(checked_offer_path(data_)));

  // A failed check leaves no offer and the error as the check gave it.
  fs::remove(offer_path(data_));
  // The offer of the first check was removed just above; otherwise its file would still be there
  // and the last expectation would say nothing about the failed check.
  auto failed = check_offer_file(data_, tmp_ / "nothing-here", 4);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message, "no platform's channel file (<target>-<arch>.json) is in it");
  EXPECT_FALSE(fs::exists(offer_path(data_)));
}

TEST_F(UpdateFiles, ACheckedUpdateIsReadBackWhileItsInstallersAreKept) {
  auto missing = read_checked_offer(data_, 2);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message, "load the update file first");

  auto kept = check_and_keep_update(data_, src_);
  ASSERT_TRUE(kept) << kept.error().message;
  EXPECT_EQ(kept->at_once, 1u);
  // 0 keeps the at_once stored with the offer, here 1, as the comparison of the whole records
  // shows; 7 below takes its place.
  auto read = read_checked_offer(data_, 0);
  ASSERT_TRUE(read) << read.error().message;
  EXPECT_EQ(*read, *kept);
  EXPECT_EQ(read_checked_offer(data_, 7)->at_once, 7u);

  // An installer of another length is no longer the one checked.
  const auto& windows = kept->files.at(1);
  // Kept installers are named by their sha256. One appended byte changes the length, which is
  // enough for this one to stop counting as kept.
  std::ofstream(updates_path(data_) / windows.sha256, std::ios::app) << "x";
  EXPECT_FALSE(installer_is_kept(data_, windows));
  EXPECT_TRUE(installer_is_kept(data_, kept->files.at(0)));
  // One changed installer refuses the whole offer, although the Linux one is still kept.
  auto gone = read_checked_offer(data_, 1);
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().message, "a.exe is no longer kept here: load the update file again");
}

TEST_F(UpdateFiles, AnUploadOverFourGibibytesIsRefusedBeforeAnythingIsWritten) {
  // The length alone is over the limit; the bytes behind it are never read.
  const char byte = 0;
  auto refused = load_uploaded_update(data_, std::string_view(&byte, kUploadMostBytes + 1));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message, "an update file is 4 GiB at most");
  EXPECT_FALSE(fs::exists(upload_path(data_)));
}

}  // namespace
}  // namespace tavrin::device

// The models folder's listing: which disks are offered as drives, the disk and size of the
// folder, and the pending move as the listing shows it.
#include "tavrin/device/storage.hpp"

#include <gtest/gtest.h>

#include "tavrin/common/files.hpp"
#include "tavrin/test_support/temp_folder.hpp"

using namespace tavrin;
using namespace tavrin::device;
namespace fs = std::filesystem;

namespace {

platform::Disk disk(std::string mount, std::uint64_t total, std::string name = "d",
                    std::uint64_t free = 1) {
  return platform::Disk{mount, free, total, std::move(name), false};
}

TEST(Drives, SizeSystemFoldersAndRepeats) {
  std::vector<platform::Disk> disks = {
      disk("/", kSmallestDrive, "root"),
      disk("/small", kSmallestDrive - 1),
      disk("/boot/efi", 1ull << 40),
      disk("/run/user", 1ull << 40),
      disk("/snap/x", 1ull << 40),
      disk("/mnt/a", 1ull << 40, "first"),
      disk("/mnt/a", 1ull << 40, "second"),
      disk("/var/snap/y", 1ull << 40),
      disk("/media/usb", 1ull << 40, "usb", 7),
  };
  disks.back().removable = true;
  auto drives = list_drives(disks);
  ASSERT_EQ(drives.size(), 3u) << drives.dump();
  EXPECT_EQ(drives[0]["path"], "/");
  EXPECT_EQ(drives[1]["name"], "first");
  EXPECT_EQ(
      drives[2].dump(),
      R"({"free":7,"name":"usb","path":"/media/usb","removable":true,"total":1099511627776})");
}

TEST(Listing, FolderDiskSizeAndPendingMove) {
  test_support::TempFolder tmp;
  const fs::path data = tmp / "data";
  ASSERT_TRUE(write_file_atomic(data / "models" / "a.bin", std::string(1000, 'x')));
  ASSERT_TRUE(write_file_atomic(tmp / "big" / "b.bin", std::string(5000, 'y')));
  fs::create_directory_symlink(tmp / "big", data / "models" / "link");  // counts as the link itself

  // No disk holds the folder: free and total are 0.
  auto listing = storage_listing(data, {disk("/elsewhere", 1ull << 40)});
  EXPECT_EQ(listing["free"], 0);
  EXPECT_EQ(listing["total"], 0);
  EXPECT_TRUE(listing["movingTo"].is_null());
  EXPECT_EQ(listing["folder"], "Tavrin\\models");
  EXPECT_EQ(listing["dir"], (data / "models").string());
  const auto size = listing["size"].get<std::uint64_t>();
  EXPECT_GE(size, 1000u);
  EXPECT_LT(size, 5000u);

  // The longest mount point above the folder holds it.
  listing =
      storage_listing(data, {disk("/", 100, "root", 10), disk(tmp.path.string(), 200, "tmp", 20)});
  EXPECT_EQ(listing["free"], 20);
  EXPECT_EQ(listing["total"], 200);
  std::vector<std::string> keys;
  for (const auto& [k, v] : listing.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"dir", "drives", "folder", "free", "movingTo", "size",
                                            "total"}));

  // A pending move: white space around it is cut; a relative path is none.
  ASSERT_TRUE(write_file_atomic(data / "models.move", " /mnt/new models \n"));
  EXPECT_EQ(storage_listing(data, {})["movingTo"], "/mnt/new models");
  ASSERT_TRUE(write_file_atomic(data / "models.move", "mnt/new"));
  EXPECT_TRUE(storage_listing(data, {})["movingTo"].is_null());
}

}  // namespace

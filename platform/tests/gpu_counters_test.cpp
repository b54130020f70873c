// The GPU memory in use as Linux's AMD driver counts it, read from a folder laid out as
// /sys/class/drm.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <random>

#include "tavrin/platform/gpu_counters.hpp"

namespace fs = std::filesystem;

TEST(DrmVram, TheBusiestCardCountsAndWhatIsNotThereGivesNone) {
  const fs::path root =
      fs::temp_directory_path() / ("tavrin-drm-" + std::to_string(std::random_device{}()));
  auto card = [&](const std::string& name, const std::string& used) {
    fs::create_directories(root / name / "device");
    std::ofstream(root / name / "device" / "mem_info_vram_used") << used;
  };
  EXPECT_FALSE(tavrin::platform::drm_vram_in_use(root));  // no such folder
  fs::create_directories(root / "card0" / "device");      // a card whose driver counts nothing
  EXPECT_FALSE(tavrin::platform::drm_vram_in_use(root));
  card("card1", "1073741824\n");
  card("card2", "3221225472");
  card("card1-DP-1", "9999999999");  // a connector, not a card
  card("card3", "12 MiB");           // not a count of bytes
  card("renderD128", "8888888888");
  EXPECT_EQ(tavrin::platform::drm_vram_in_use(root), 3221225472u);
  fs::remove_all(root);
}

// This device's accelerators from the engine's listing, and the `info` texts of its facts.
#include "tavrin/device/description.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "tavrin/test_support/temp_folder.hpp"

using namespace tavrin::device;
namespace fs = std::filesystem;

TEST(DeviceFacts, AcceleratorsAndInfoLines) {
  const std::uint64_t gib = 1ull << 30;
  // The two sizes are the total and the free memory, and the last number is the measured fp16
  // speed in operations per second.
  ListedGpu gpu{"Radeon", 4, 8 * gib, 8 * gib, false, 4e11, 2e13};
  // The second argument is taken off the memory: 8 - 3 = 5 GiB. Taking 9 from 8 gives 0 and does
  // not wrap round to a huge number.
  EXPECT_EQ(accelerator_from(gpu, 3 * gib).memory_bytes, 5 * gib);
  EXPECT_EQ(accelerator_from(gpu, std::nullopt).memory_bytes, 8 * gib);
  EXPECT_EQ(accelerator_from(gpu, 9 * gib).memory_bytes, 0u);
  // 2e13 operations per second divided by 1e12 is 20 teraflops.
  EXPECT_FLOAT_EQ(accelerator_from(gpu, std::nullopt).measured_fp16_tflops, 20.0f);
  // A free size of 0 falls back to the total, so this one still reports 2 GiB.
  ListedGpu unmeasured{"iGPU", 4, 2 * gib, 0, true, 0, 0};
  auto a = accelerator_from(unmeasured, std::nullopt);
  EXPECT_EQ(a.memory_bytes, 2 * gib);
  EXPECT_EQ(a.measured_fp16_tflops, 0.0f);
  EXPECT_TRUE(a.shares_memory);

  DeviceFacts d;
  d.name = "box";
  d.cpu_model = "CPU X";
  d.cpu_cores = 8;
  d.memory_total_bytes = 16 * gib;
  d.accelerators = {accelerator_from(gpu, std::nullopt)};
  // A number without a known backend name must still print: as Unspecified in the text and
  // BACKEND_UNSPECIFIED in the JSON.
  d.accelerators[0].backend = 99;
  // /bin/sh serves as a path where a file does lie, so no note about a missing engine is added.
  nlohmann::json engine = {{"why", "the processor's engine"},
                           {"path", "/bin/sh"},
                           {"threads_default", 4},
                           {"fast_cores", 0},
                           {"priority", "low"}};
  std::string text = info_text(d, engine);
  EXPECT_NE(text.find("GPU          Radeon (Unspecified, 8.0 GiB)\n"), std::string::npos);
  EXPECT_NE(
      text.find("Engine       the processor's engine\n             /bin/sh\nCores        4 by "
                "default, 0 of them fast\n"),
      std::string::npos);
  // An engine path where no file lies says so.
  engine["path"] = "/nonexistent/tavrin-engine";
  EXPECT_NE(info_text(d, engine).find("\n             /nonexistent/tavrin-engine (no engine there: "
                                      "set TAVRIN_ENGINE to the engine program)\nCores"),
            std::string::npos);
  // Null leaves out the part about fast cores, while the 0 above is printed as a number.
  engine["fast_cores"] = nullptr;
  EXPECT_NE(info_text(d, engine).find("Cores        4 by default\n"), std::string::npos);
  auto j = nlohmann::json::parse(info_json(d, engine));
  EXPECT_EQ(j["accelerators"][0]["backend"], "BACKEND_UNSPECIFIED");
  d.accelerators[0].backend = 1;
  EXPECT_EQ(nlohmann::json::parse(info_json(d, engine))["accelerators"][0]["backend"],
            "BACKEND_CPU");
  // Without an engine file nothing is probed and nothing is waited for.
  EXPECT_TRUE(probe_accelerators("/nonexistent/tavrin-engine", {}).empty());
}

TEST(DeviceFacts, ProbeWaitsForTheListingAtMostItsTime) {
  tavrin::test_support::TempFolder folder;
  const fs::path& dir = folder.path;
  // The file only has to exist, as probing stops early without one. The listers below answer in
  // place of a real engine.
  std::ofstream(dir / "engine") << "x";
  constexpr std::uint64_t gib = 1ull << 30;
  GpuLister lister = [](const fs::path&) -> tavrin::Result<std::vector<ListedGpu>> {
    return std::vector<ListedGpu>{{"cpu", 1, 64 * gib, 0, false, 0, 0},
                                  {"gpu", 4, 12 * gib, 10 * gib, false, 0, 0}};
  };
  auto listed = probe_accelerators(dir / "engine", lister);
  ASSERT_EQ(listed.size(), 2u);
  // The entry reports the free 10 GiB, while the largest GPU is kept by its total of 12.
  EXPECT_EQ(listed[1].memory_bytes, 10 * gib);
  EXPECT_EQ(largest_gpu_bytes().load(), 12 * gib);  // the processor's memory does not count
  GpuLister late = [](const fs::path&) -> tavrin::Result<std::vector<ListedGpu>> {
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    return std::vector<ListedGpu>{{"late", 4, 1, 1, false, 0, 0}};
  };
  // The lister needs 500 ms and gets 50, so its answer comes too late and the list is empty.
  EXPECT_TRUE(probe_accelerators(dir / "engine", late, {}, std::chrono::milliseconds(50)).empty());
  // Gives the late lister time to finish before the test and its folder go away.
  std::this_thread::sleep_for(std::chrono::milliseconds(600));
}

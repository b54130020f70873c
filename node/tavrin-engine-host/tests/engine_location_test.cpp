// Where the engine lies, the processor facts behind its choice, and their description.
#include "tavrin/engine_host/engine_location.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

using namespace tavrin::engine_host;
namespace fs = std::filesystem;

TEST(EngineFacts, PathsCoresAndDescription) {
  EXPECT_EQ(path_beside_with_name("dir/tavrin-engine.exe", "gpu"),
            fs::path("dir/tavrin-engine-gpu.exe"));
  EXPECT_EQ(path_beside_with_name("dir/tavrin-engine.exe", "base"),
            fs::path("dir/tavrin-engine-base.exe"));
  EXPECT_EQ(gpu_engine_path("engine"), fs::path("engine-gpu"));

  // Without two differing classes of core there is no fast group to count, so empty and uniform
  // lists give no value.
  EXPECT_EQ(fast_core_count_of({}), std::nullopt);
  EXPECT_EQ(fast_core_count_of({1, 1, 1, 1}), std::nullopt);
  // One entry per core, the higher number being the faster class: four 1s and eight 0s give 4.
  std::vector<std::uint32_t> eight_eight(8, 1), four_eight(4, 1);
  eight_eight.resize(16, 0);
  four_eight.resize(12, 0);
  EXPECT_EQ(fast_core_count_of(eight_eight), 8u);
  EXPECT_EQ(default_thread_count(16, fast_core_count_of(eight_eight)), 8u);
  EXPECT_EQ(fast_core_count_of(four_eight), 4u);
  // The fast count wins over half of all cores, which would be 6 here.
  EXPECT_EQ(default_thread_count(12, 4u), 4u);
  EXPECT_EQ(default_thread_count(8, std::nullopt), 4u);
  // With no fast count it is half the cores rounded up, 7 giving 4, and at least 1 even for zero
  // or unknown.
  EXPECT_EQ(default_thread_count(7, std::nullopt), 4u);
  EXPECT_EQ(default_thread_count(1, std::nullopt), 1u);
  EXPECT_EQ(default_thread_count(0, std::nullopt), 1u);
  EXPECT_EQ(default_thread_count(std::nullopt, std::nullopt), 1u);
  EXPECT_EQ(default_thread_count(8, 0u), 1u);

  ::setenv("TAVRIN_ENGINE", "/opt/e/tavrin-engine", 1);
  ::unsetenv("TAVRIN_PRIORITY");
  // The callback returns only a path, so "why" and "gpu" below come from the choice it records.
  auto d = engine_description([](const fs::path& base) {
    record_engine_choice({gpu_engine_path(base), "the GPU's engine (Vulkan)", true, 0});
    return gpu_engine_path(base);
  });
  EXPECT_EQ(d["path"], "/opt/e/tavrin-engine-gpu");
  EXPECT_EQ(d["why"], "the GPU's engine (Vulkan)");
  EXPECT_EQ(d["gpu"], true);
  EXPECT_EQ(d["priority"], "low");
  ::setenv("TAVRIN_PRIORITY", "", 1);
  // An empty priority reads the same as an unset one.
  EXPECT_EQ(engine_description()["priority"], "low");
  ::unsetenv("TAVRIN_PRIORITY");
  ::unsetenv("TAVRIN_ENGINE");
}

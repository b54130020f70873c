#pragma once
// A device's state as the recovery file's load reads it, for the tests of the recovery file and
// of its commands: the data folder is made on demand and the store knows one cluster id (or none).
#include <filesystem>
#include <optional>

#include "tavrin/device/recovery_file.hpp"

namespace tavrin::test_support {

inline device::StateAccess state_knowing(std::optional<ClusterId> cluster) {
  return device::StateAccess{
      [](const std::filesystem::path& dir) -> Result<void> {
        std::filesystem::create_directories(dir);
        return {};
      },
      [cluster](const std::filesystem::path&) -> Result<std::optional<ClusterId>> {
        return cluster;
      }};
}

}  // namespace tavrin::test_support

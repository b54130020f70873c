#pragma once
// The computer's mounted file systems and the space free on each.
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace tavrin::platform {

struct Disk {
  std::filesystem::path mount_point;
  std::uint64_t free_bytes = 0;  // what an unprivileged user may still write
  std::uint64_t total_bytes = 0;
  std::string name{};  // what the system calls the volume: its device or source
  bool removable = false;
};

// Every mounted file system whose free space the system tells, in the system's order.
std::vector<Disk> mounted_disks();

}  // namespace tavrin::platform

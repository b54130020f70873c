#pragma once
// The command bodies of `create`, `invite` and `join`.
#include <filesystem>

#include <tavrin/v1/device.hpp>

#include "tavrin/cli/records.hpp"
#include "tavrin/common/error.hpp"

namespace tavrin::joining {

// This device's description as it joins: its host name, platform, system, processor and memory.
v1::DeviceInfo this_device_info();

Result<void> create_command(const std::filesystem::path& data_dir, const cli::Create& create);
Result<void> invite_command(const std::filesystem::path& data_dir, const cli::Invite& invite);
Result<void> join_command(const std::filesystem::path& data_dir, const cli::Join& join);

// Hands the three bodies to the command line's dispatcher.
void install_cluster_commands();

}  // namespace tavrin::joining

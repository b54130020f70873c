#pragma once
// The command bodies of `create`, `invite` and `join`.
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "tavrin/v1/device.hpp"

#include "tavrin/common/error.hpp"
#include "tavrin/joining/invite.hpp"

namespace tavrin::joining {

// This device's description as it joins: its host name, platform, system, processor and memory.
v1::DeviceInfo this_device_info();

// Creates a cluster named `name` with this device as its first member.
[[nodiscard]] Result<void> create_command(const std::filesystem::path& data_dir,
                                          const std::string& name,
                                          const std::vector<std::string>& relays);
// Shows a join ticket and waits for the new device.
[[nodiscard]] Result<void> invite_command(const std::filesystem::path& data_dir,
                                          InviteOptions options);
// Joins the cluster of the ticket text, under `name` when given, else under this device's own name.
[[nodiscard]] Result<void> join_command(const std::filesystem::path& data_dir,
                                        const std::string& ticket,
                                        const std::optional<std::string>& name);

}  // namespace tavrin::joining

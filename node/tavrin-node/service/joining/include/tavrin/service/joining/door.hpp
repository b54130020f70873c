#pragma once
// The door announcement: while a door is open the node publishes "door:" and the door's name as
// the user data of its local-discovery record, so that nearby devices can knock.
#include <atomic>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "tavrin/network/discovery.hpp"

namespace tavrin::service::joining {

// "door:" and the trimmed name, cut back by whole characters to at most 200 bytes.
std::string door_announcement_text(std::string_view name);
// Publishes the announcement of `name`, or clears it without one; nothing without discovery.
void set_door_announcement(network::LocalDiscovery* discovery,
                           const std::optional<std::string>& name);
// Sets the closing time to 0 and clears the announcement.
void close_door(std::atomic<std::int64_t>& until_ms, network::LocalDiscovery* discovery);

}  // namespace tavrin::service::joining

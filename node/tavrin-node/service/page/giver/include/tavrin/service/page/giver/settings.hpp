#pragma once
// The giver's settings, "giver.json" in the data directory: sharing on or off, the memory lent in
// whole gigabytes, the daily sharing hours and the pool joined, kept as one JSON object whose keys
// the giver does not own pass through unchanged; and the budget they give the pool node.
#include <cstdint>
#include <filesystem>
#include <optional>

#include <nlohmann/json.hpp>

#include "tavrin/common/error.hpp"
#include "tavrin/v1/device.hpp"

namespace tavrin::service::page::giver {

using GiverState = nlohmann::json;  // keys in byte order, as the file writes them

inline constexpr const char* kGiverFile = "giver.json";

// The settings; {"on": false} when the file gives no object (null reads as an empty object).
GiverState read_giver_settings(const std::filesystem::path& data_dir);
// Writes the settings whole (through ".part"), compact with sorted keys.
Result<void> write_giver_settings(const std::filesystem::path& data_dir, const GiverState& state);

// "HH:MM" as a minute of the day, white space around it allowed; none for anything else.
std::optional<std::uint32_t> parse_clock_time(const nlohmann::json& value);

// The pool node's budget: the memory lent, the sharing hours, and this device's own pause.
v1::Budget giver_budget(const std::filesystem::path& data_dir);

}  // namespace tavrin::service::page::giver

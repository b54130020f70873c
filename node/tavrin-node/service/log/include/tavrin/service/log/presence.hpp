#pragma once
// The presence check (a person confirmed at this computer within ten minutes, in the file
// "presence" that the tray app writes) and the clock check (this computer's clock is not more than
// five minutes behind the cluster's newest audit entry).
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "tavrin/consensus/state/agreed.hpp"

namespace tavrin::service::log {

inline constexpr std::string_view kPresenceFileName = "presence";
inline constexpr std::string_view kPresenceRefusal =
    "confirm who is there first: Tavrin in the tray \u2192 Confirm it is me (the system's lock "
    "asks)";
inline constexpr std::string_view kClockRefusal =
    "this computer's clock is behind the cluster's: set it right, then change again";

// Unix milliseconds of the system clock: 0 before 1970, the largest signed 64-bit value on
// overflow.
std::int64_t now_unix_ms();

// The confirmed time (Unix seconds) in "presence" of `data_folder`; nothing when missing or
// malformed.
std::optional<std::int64_t> presence_time(const std::filesystem::path& data_folder);
// Nothing, or the refusal. `now_ms` is the current Unix time in milliseconds.
[[nodiscard]] std::optional<std::string> presence_check(const std::filesystem::path& data_folder,
                                                        std::int64_t now_ms = now_unix_ms());
[[nodiscard]] std::optional<std::string> clock_check(const consensus::state::Agreed& state,
                                                     std::int64_t now_ms = now_unix_ms());

}  // namespace tavrin::service::log

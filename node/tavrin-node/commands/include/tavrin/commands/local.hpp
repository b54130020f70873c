#pragma once
// The bodies of the commands that this device answers by itself: `info`, `report`, `id`,
// `recovery` and `update`. Each gives the text to print, or an error.
#include <filesystem>
#include <string>

#include "tavrin/cli/records.hpp"
#include "tavrin/commands/recovery.hpp"
#include "tavrin/common/error.hpp"
#include "tavrin/device/description.hpp"

namespace tavrin::commands {

// This device's description: lines of labelled facts, or one JSON object.
std::string info_command(const cli::Info& info, const device::EngineProbes& probes = {});

// Turns reporting to the centre on or off, or tells whether it is on. A centre address that does
// not start with https:// is refused with kind Invalid, before anything is written.
[[nodiscard]] Result<std::string> report_command(const std::filesystem::path& data_dir,
                                                 const cli::Report& report);

// This device's node id in hexadecimal; the key is made when it is missing.
[[nodiscard]] Result<std::string> id_command(const std::filesystem::path& data_dir,
                                             const cli::Id& id);

// Saves the cluster key to a recovery file, or loads it from one, asking for the password on
// `term`.
[[nodiscard]] Result<std::string> recovery_command(const std::filesystem::path& data_dir,
                                                   const cli::RecoveryAction& action,
                                                   const Terminal& term,
                                                   const device::StateAccess& state);

// `update load` checks an update and leaves its offer for the service; `update stop` asks the
// service to stop the rollout.
[[nodiscard]] Result<std::string> update_command(const std::filesystem::path& data_dir,
                                                 const cli::UpdateAction& action);

}  // namespace tavrin::commands

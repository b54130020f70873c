#pragma once
// The installers this device keeps for an update, and this device's platform as the offers name it.
#include <filesystem>
#include <string>
#include <string_view>

#include "tavrin/consensus/state/records.hpp"
#include "tavrin/device/update_files.hpp"

namespace tavrin::service::rollout {

// The folder, its files and the kept installers are the updates folder's.
using device::installer_is_kept;
using device::installer_path;
using device::is_installer_name;
using device::offer_path;
using device::stop_path;
using device::updates_path;

// This device's platform as an offer's `target` names it: the operating system and the processor
// architecture joined by a hyphen ("linux-x86_64", "windows-x86_64").
std::string this_platform();

// The first file of the offer for the platform; null when it has none.
const consensus::state::File* file_for_platform(const consensus::state::Offer& offer,
                                                std::string_view platform);

}  // namespace tavrin::service::rollout

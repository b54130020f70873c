#pragma once
// The installers this device keeps for an update: files of the data folder's "updates" folder named
// by their SHA-256, with the two files that the command line leaves there for the service ("offer.json"
// and "stop"), and this device's platform as the offers name it.
#include <filesystem>
#include <string>
#include <string_view>

#include "tavrin/consensus/state/records.hpp"

namespace tavrin::service::rollout {

std::filesystem::path updates_path(const std::filesystem::path& data_dir);
std::filesystem::path offer_path(const std::filesystem::path& data_dir);
std::filesystem::path stop_path(const std::filesystem::path& data_dir);

// Whether a text can name a kept installer: exactly 64 lower-case hexadecimal digits. Anything else
// (a separator, "..") never becomes a path.
bool is_installer_name(std::string_view sha256);

// The kept installer's path, "updates/<sha256>".
std::filesystem::path installer_path(const std::filesystem::path& data_dir, const consensus::state::File& file);

// True when "updates" holds a file named by the installer's `sha256` whose length is its `size`; a
// missing or unreadable file, one of another length, or a `sha256` that is no installer name gives
// false.
bool installer_is_kept(const std::filesystem::path& data_dir, const consensus::state::File& file);

// This device's platform as an offer's `target` names it: the operating system and the processor
// architecture joined by a hyphen ("linux-x86_64", "windows-x86_64").
std::string this_platform();

// The first file of the offer for the platform; null when it has none.
const consensus::state::File* file_for_platform(const consensus::state::Offer& offer, std::string_view platform);

}  // namespace tavrin::service::rollout

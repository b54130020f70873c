#pragma once
// The models folder and the disks as this computer's own page sees them: where the folder lies,
// how much it holds, how much room its disk has, the drives a move could go to, and the planning
// of a move that the next start carries out.
#include <filesystem>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "tavrin/api/http.hpp"
#include "tavrin/platform/disks.hpp"

namespace tavrin::device {

// Disks smaller than this (8 GiB) are not offered as drives.
inline constexpr std::uint64_t kSmallestDrive = 8'589'934'592;
inline constexpr std::string_view kNameTheFolder = "name the folder";

// The canonical form of the path (links resolved), or the path unchanged when it has none.
std::filesystem::path plain_canonical_path(const std::filesystem::path& path);

// The drives worth offering, in the system's order: 8 GiB or more, not below a system folder
// ("/boot", "/snap", "/run", "/var/snap", "/dev", "/proc", "/sys"), one per mount point.
nlohmann::ordered_json list_drives(const std::vector<platform::Disk>& disks);

// The listing of GET "/storage/v1" with the disks given.
nlohmann::ordered_json storage_listing(const std::filesystem::path& data_dir,
                                       const std::vector<platform::Disk>& disks);
nlohmann::ordered_json storage_listing(const std::filesystem::path& data_dir);

// GET "/storage/v1" and POST "/storage/v1/move", for this computer's own page only; their file
// work runs on a pool of blocking threads.
api::Router storage_routes(std::filesystem::path data_dir);

}  // namespace tavrin::device

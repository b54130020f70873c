#pragma once
// Where a device keeps its models: the folder "models" of the data directory unless "models.dir"
// names another, and the two-step move to a new folder (recorded while the service runs, done at
// the next start before the store opens).
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "tavrin/common/error.hpp"
#include "tavrin/platform/disks.hpp"
#include "tavrin/store/model_store.hpp"

namespace tavrin::models {

inline constexpr std::uint64_t kMoveMargin = 2147483648ull;  // 2 GiB
inline constexpr std::uint64_t kGigabyte = 1073741824ull;

using Disk = platform::Disk;

std::filesystem::path models_dir(const std::filesystem::path& data_dir);
// The folder that "models.move" names, when it holds an absolute path.
std::optional<std::filesystem::path> read_models_move(const std::filesystem::path& data_dir);
[[nodiscard]] Result<void> write_models_move(const std::filesystem::path& data_dir,
                                             const std::filesystem::path& target);

// Checks the requested folder and records the move (or cancels a pending one). Runs blocking.
[[nodiscard]] Result<void> request_models_move(const std::filesystem::path& data_dir,
                                               const std::filesystem::path& requested);
[[nodiscard]] Result<void> request_models_move(const std::filesystem::path& data_dir,
                                               const std::filesystem::path& requested,
                                               const std::vector<Disk>& disks);
// Finishes a pending move before the store opens.
[[nodiscard]] Result<void> finish_models_move(const std::filesystem::path& data_dir);
[[nodiscard]] Result<void> copy_folder(const std::filesystem::path& source,
                                       const std::filesystem::path& target);

// The disk that holds the path: the mounted file system with the longest mount point above it.
std::optional<Disk> disk_of_path(const std::vector<Disk>& disks, const std::filesystem::path& path);
// Bytes below a folder; links count with their own size and are not followed.
std::uint64_t folder_size(const std::filesystem::path& folder);

// Paths compared component by component; a trailing separator makes no difference.
bool same_path(const std::filesystem::path& a, const std::filesystem::path& b);
bool path_inside(const std::filesystem::path& inner, const std::filesystem::path& outer);

// Finishes a pending move, then opens the store in the models folder.
[[nodiscard]] Result<store::ModelStore> open_model_store(const std::filesystem::path& data_dir);

}  // namespace tavrin::models

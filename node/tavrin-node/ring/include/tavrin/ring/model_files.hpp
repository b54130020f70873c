#pragma once
// The GGUF model files that lie on this computer: a bounded walk of the folders where people keep
// downloads and models (the node's own download folder, the user's folders, mounted disks, other
// drives), for the control API's list of models that can be added.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace tavrin::ring {

inline constexpr std::uint64_t kSmallestModelFile = 52'428'800;  // 50 MiB
inline constexpr std::size_t kFindsPerStartFolder = 200;
inline constexpr std::uint8_t kDeepestFolder = 3;  // below a start folder

struct ModelFileFind {
  std::filesystem::path path;  // as the walk met it
  std::uint64_t size = 0;
  bool operator==(const ModelFileFind&) const = default;
};

// The start folders, in the order they are walked; `env` reads an environment variable. The user's
// folders come from USERPROFILE, else from HOME with the download, desktop and document folders
// that the freedesktop user folders' file names; drive roots D:\ to Z:\ are walked on Windows only.
std::vector<std::filesystem::path> model_search_folders(
    const std::filesystem::path& data_dir,
    const std::function<std::optional<std::string>(const char*)>& env);
// The model files under the start folders, each once (by its canonical path), largest first.
// Never fails: what cannot be read is left out.
std::vector<ModelFileFind> find_model_files_in(const std::vector<std::filesystem::path>& starts);
// Both, with the process's environment.
std::vector<ModelFileFind> find_model_files(const std::filesystem::path& data_dir);

}  // namespace tavrin::ring

#pragma once
// The agent's log file, as the environment names it.
#include <filesystem>
#include <optional>

namespace tavrin {

// The file named by TAVRIN_LOG, when it is an existing regular file (not a link).
[[nodiscard]] std::optional<std::filesystem::path> log_file_path();

}  // namespace tavrin

#pragma once
// The panel's own two lists, "jobs" and "chat": each one JSON array kept in a file of the data
// folder exactly as the page sent it, and the route "/store/v1/{name}" that reads and replaces it.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string_view>

#include "tavrin/api/http.hpp"

namespace tavrin::device {

// The largest list that a PUT keeps (16 MiB; exactly this many bytes is allowed).
inline constexpr std::uint64_t kPanelListMost = 16'777'216;

// "panel-<name>.json" in the data folder, for the two names the store has; nothing for any other.
std::optional<std::filesystem::path> panel_file_path(const std::filesystem::path& data_dir,
                                                     std::string_view name);

// Whether the text is one JSON value that is an array (white space around it allowed).
bool is_json_array(std::string_view text);

// GET and PUT "/store/v1/{name}", for this computer's own page only.
api::Router panel_store_routes(std::filesystem::path data_dir);

}  // namespace tavrin::device

#pragma once
// The projects of this device: <data>/projects/<id>.json, each the project as indented JSON,
// replaced whole through "<id>.json.new".
#include <filesystem>
#include <optional>
#include <string_view>
#include <vector>

#include "tavrin/common/error.hpp"
#include "tavrin/consensus/state/device_records.hpp"

namespace tavrin::service::page::projects {

using Project = consensus::state::device::Project;

// 1 to 40 ASCII letters of either case, digits or "-".
bool is_project_id(std::string_view id);

// Every readable project with a good id, the most recently created first; projects created in one
// millisecond keep the folder's order. An unreadable folder gives none.
std::vector<Project> list_projects(const std::filesystem::path& data_dir);
// The project of that id; none for a bad id or a file that is missing or no project.
std::optional<Project> load_project(const std::filesystem::path& data_dir, std::string_view id);
// The error carries the system's text; after a failed move the ".json.new" file stays.
[[nodiscard]] Result<void> save_project(const std::filesystem::path& data_dir,
                                        const Project& project);

}  // namespace tavrin::service::page::projects

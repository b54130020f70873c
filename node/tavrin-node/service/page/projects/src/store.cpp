// The project files: listed, loaded and saved whole.
#include "tavrin/service/page/projects/store.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <system_error>

#include "tavrin/common/encoding.hpp"
#include "tavrin/common/files.hpp"
#include "tavrin/platform/file.hpp"

namespace tavrin::service::page::projects {
namespace fs = std::filesystem;

namespace {

// A project is small; a larger file is no project.
constexpr std::uint64_t kProjectFileMost = 4u << 20;

fs::path projects_folder(const fs::path& data_dir) { return data_dir / "projects"; }

// A file that cannot be read, is too large or does not parse gives the same empty result; callers
// cannot tell these cases apart.
std::optional<Project> read_project_file(const fs::path& path) {
  auto text = read_text_file(path, kProjectFileMost);
  if (!text) return std::nullopt;
  auto project = consensus::state::device::parse_project(*text);
  if (!project) return std::nullopt;
  return std::move(*project);
}

}  // namespace

// The id becomes a file name, so dots and slashes are excluded: "pr-1700000000000-0" passes,
// "../x" does not, and a path built from a good id stays inside the projects folder.
bool is_project_id(std::string_view id) {
  return !id.empty() && id.size() <= 40 && std::all_of(id.begin(), id.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
  });
}

std::vector<Project> list_projects(const fs::path& data_dir) {
  std::vector<Project> out;
  std::error_code ec;
  // Before the first save there is no folder: `ec` is set, the loop does not run and the list is
  // empty. An error while stepping ends the loop with what was found so far.
  fs::directory_iterator it(projects_folder(data_dir), ec), end;
  for (; !ec && it != end; it.increment(ec)) {
    auto project = read_project_file(it->path());
    if (project && is_project_id(project->id)) out.push_back(std::move(*project));
  }
  // Newest first. Projects of the same millisecond stay in the folder's order, which the file
  // system decides.
  std::stable_sort(out.begin(), out.end(),
                   [](const Project& a, const Project& b) { return a.createdMs > b.createdMs; });
  return out;
}

std::optional<Project> load_project(const fs::path& data_dir, std::string_view id) {
  if (!is_project_id(id)) return std::nullopt;
  return read_project_file(projects_folder(data_dir) / (std::string(id) + ".json"));
}

// The id is not checked here, so callers pass one that is_project_id accepts. Saves of one project
// must not overlap, as they would share the same ".new" file; the routes hold their lock for this.
Result<void> save_project(const fs::path& data_dir, const Project& project) {
  const fs::path folder = projects_folder(data_dir);
  std::error_code ec;
  fs::create_directories(folder, ec);
  if (ec) return fail_os(ec.message(), ec.value());
  const fs::path target = folder / (project.id + ".json");
  const fs::path next = folder / (project.id + ".json.new");
  {
    // The text goes to a second file in the same folder, so a failed write leaves the old project
    // whole. Truncate lets a later save reuse what a failed one left behind.
    auto file =
        platform::File::open(next, platform::FileAccess::Write, platform::FileCreation::Truncate);
    if (!file) return fail_os(fmt::format("{}: {}", next.string(), file.error().message), 0);
    const std::string text = consensus::state::device::project_json(project);
    if (auto wrote = file->write_all(as_bytes(text)); !wrote)
      return fail_os(wrote.error().message, wrote.error().os_error);
  }
  // Done after the block above has closed the file, as Windows may refuse to rename an open one.
  // The rename replaces an earlier version of the project.
  fs::rename(next, target, ec);
  if (ec) return fail_os(ec.message(), ec.value());
  return {};
}

}  // namespace tavrin::service::page::projects

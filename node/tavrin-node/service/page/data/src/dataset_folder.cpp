// A data set's folder, read from its record.
#include "tavrin/service/page/data/dataset_folder.hpp"

#include "tavrin/service/page/jobs/job_files.hpp"

namespace tavrin::service::page::data {
namespace fs = std::filesystem;

// A set's id leads through its record to the folder holding its data, and a bad id, record or
// folder gives none.
fs::path datasets_folder(const fs::path& data_dir) { return data_dir / "datasets"; }

std::optional<fs::path> dataset_folder(const fs::path& data_dir, std::string_view id) {
  // Checked before the id is joined to a path, so that "../x" reads nothing outside the sets'
  // folder.
  if (!jobs::is_plain_id(id)) return std::nullopt;
  const auto meta = jobs::read_meta_json(datasets_folder(data_dir) / id);
  if (!meta.is_object()) return std::nullopt;
  const auto folder = meta.find("folder");
  if (folder == meta.end() || !folder->is_string()) return std::nullopt;
  fs::path path(folder->get<std::string>());
  std::error_code ec;
  // With `ec`, a folder that cannot be looked at counts as gone instead of throwing.
  if (path.empty() || !fs::is_directory(path, ec)) return std::nullopt;
  return path;
}

}  // namespace tavrin::service::page::data

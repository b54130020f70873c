// The small JSON files of job folders, each written whole.
#include "tavrin/service/page/jobs/job_files.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "tavrin/common/encoding.hpp"
#include "tavrin/common/files.hpp"
#include "tavrin/common/json.hpp"
#include "tavrin/common/utf8.hpp"

namespace tavrin::service::page::jobs {
namespace fs = std::filesystem;

// Bytes that are not UTF-8 are written as the replacement character, where a plain dump would
// throw. The parent folder is not made, so writing the state of a job whose folder is gone does
// not bring the folder back.
Result<void> write_json_atomic(const fs::path& target, const nlohmann::ordered_json& value) {
  return write_file_atomic(
      target, value.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace),
      WriteOptions{.create_parent = false});
}

// Null stands for a file that cannot be read or parsed, and equally for one that holds the JSON
// value null.
nlohmann::ordered_json read_json_file(const fs::path& path) {
  auto text = read_text_file(path, kJobFileMost);
  if (!text) return nullptr;
  auto value = json::read_document(*text, [](json::Reader& r) { return r.any(); });
  if (!value) return nullptr;
  // The file's key order is kept, so that a record read and written back keeps its own.
  return *value;
}

// A folder that cannot be opened gives an empty array, and an error midway ends the walk with the
// entries found so far. Entries are sorted as plain `nlohmann::json`, which orders keys by name,
// so a meta written as "state", "ended" is listed as "ended", "state".
nlohmann::ordered_json list_job_folders(const fs::path& folder, const JobMeta& meta_of,
                                        const JobSort& sort) {
  std::vector<nlohmann::json> entries;
  std::error_code ec;
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    // The id must be valid UTF-8 to go into JSON; `meta_of` gets the path as well, which still
    // names the folder exactly.
    const std::string id = lossy_utf8(it->path().filename().string());
    auto meta = meta_of(it->path(), id);
    // A null from `meta_of` leaves the entry out of the list.
    if (meta.is_null()) continue;
    entries.push_back(nlohmann::json{{"id", id}, {"meta", nlohmann::json(std::move(meta))}});
  }
  sort(entries);
  auto jobs = nlohmann::ordered_json::array();
  for (auto& entry : entries) jobs.push_back(nlohmann::ordered_json(std::move(entry)));
  return jobs;
}

nlohmann::ordered_json read_meta_json(const fs::path& folder) {
  return read_json_file(folder / "meta.json");
}

void write_meta_json(const fs::path& folder, const nlohmann::ordered_json& value) {
  (void)write_json_atomic(folder / "meta.json", value);
}

// Only ASCII letters, digits and "-", 1 to 64 of them: "job-12" passes, while "", ".." and "a/b"
// do not, so an accepted id is always a single path component.
bool is_plain_id(std::string_view text) {
  return !text.empty() && text.size() <= 64 && std::all_of(text.begin(), text.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
  });
}

// With the error code given, a path that is missing or cannot be looked at is false and does not
// throw; a link counts as what it points to.
bool is_file(const std::filesystem::path& path) {
  std::error_code ec;
  return std::filesystem::is_regular_file(path, ec);
}

bool is_folder(const std::filesystem::path& path) {
  std::error_code ec;
  return std::filesystem::is_directory(path, ec);
}

}  // namespace tavrin::service::page::jobs

#pragma once
// The small JSON files of job folders. Every record is replaced whole: the text goes to a
// temporary file beside it, which is then renamed over the record, so a reader meets the old
// record or the new one and a full disk leaves the old one standing.
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "tavrin/common/error.hpp"

namespace tavrin::service::page::jobs {

// The most that a job file is read to: a record of a job is small, and a larger file is no record.
inline constexpr std::uint64_t kJobFileMost = 16u << 20;

// Writes `value` as compact JSON (object keys in the order they hold) through the whole-file writer
// (common/files.hpp): flushed to disk, through a temporary name of the call's own. The error
// carries the system's text.
[[nodiscard]] Result<void> write_json_atomic(const std::filesystem::path& target,
                                             const nlohmann::ordered_json& value);

// The whole file as one JSON value, its keys in the file's order; null when it is missing,
// unreadable, too large, nested deeper than 127 levels or anything but one value with white space
// around it.
nlohmann::ordered_json read_json_file(const std::filesystem::path& path);

// "meta.json" of a job folder.
nlohmann::ordered_json read_meta_json(const std::filesystem::path& folder);
// Written whole like every record; a failure is dropped.
void write_meta_json(const std::filesystem::path& folder, const nlohmann::ordered_json& value);
// The jobs of a folder, each entry that `meta_of` gives a record of as {"id", "meta"}, in the order
// `sort` puts them in. `meta_of` is given the entry's path and its id, the entry's name read as
// UTF-8 with bad bytes replaced, and answers null to leave the entry out. A folder that cannot be
// read lists no job, and one that fails while it is read lists those read before.
using JobMeta =
    std::function<nlohmann::ordered_json(const std::filesystem::path&, const std::string&)>;
using JobSort = std::function<void(std::vector<nlohmann::json>&)>;
nlohmann::ordered_json list_job_folders(const std::filesystem::path& folder, const JobMeta& meta_of,
                                        const JobSort& sort);

// 1 to 64 ASCII letters, digits or "-": the ids of the jobs, sets and runs in paths.
bool is_plain_id(std::string_view text);

// Whether a regular file stands at `path` (a folder of that name is none); one that cannot be
// looked at is none.
bool is_file(const std::filesystem::path& path);
// Whether a folder stands at `path`; one that cannot be looked at is none.
bool is_folder(const std::filesystem::path& path);

}  // namespace tavrin::service::page::jobs

#pragma once
// The review of a data set's question-and-answer records: the record files below the set's
// folder (".json" and ".jsonl", six folder levels down, nothing whose name begins with "."), the
// records read out of them, and the grades ("review.json" in the set's own folder) applied to the
// files, each changed file keeping a ".before-review" copy of itself as it first was.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "tavrin/common/error.hpp"

namespace tavrin::service::page::data {

// A record's answer stands in the message of this index of "messages" (chat form), or under this
// key (flat form).
using AnswerPlace = std::variant<std::size_t, std::string>;

struct ReviewRecord {
  std::string question;
  std::string answer;
  AnswerPlace place;
};

// The record a JSON value holds, or none.
std::optional<ReviewRecord> read_record(const nlohmann::json& value);

// The record files' names below `folder`, relative with "/", sorted by their bytes.
std::vector<std::string> list_record_files(const std::filesystem::path& folder);

// A file's lines: a line feed ends a line, with a carriage return just before it; no empty line
// after a final line feed.
std::vector<std::string_view> record_lines(std::string_view text);

// The (index, value) pairs of a record file for a listing; none for a file over 100 MiB, one that
// cannot be read or is not UTF-8, and a JSON file that is no array.
std::vector<std::pair<std::size_t, nlohmann::json>> read_record_values(
    const std::filesystem::path& path);

// What an apply did to one file: the new keys of its kept marked records and its counts.
struct Applied {
  std::vector<std::string> new_keys;
  std::size_t fixed = 0;
  std::size_t dropped = 0;
};
// Drops the "bad" records of the file `name` and writes the corrected answers into it; the file
// is copied to "<file>.before-review" first when no such copy exists, and replaced whole through
// "<file>.part". Untouched when nothing changes.
Result<Applied> apply_marks_to_file(const std::filesystem::path& path, std::string_view name,
                                    const nlohmann::json& marks);

// <data>/datasets/<id>/review.json; the marks by key (none for a missing or damaged file).
std::filesystem::path review_path(const std::filesystem::path& data_dir, std::string_view id);
nlohmann::json read_review(const std::filesystem::path& data_dir, std::string_view id);
// Written whole through "review.part".
[[nodiscard]] Result<void> write_review(const std::filesystem::path& data_dir, std::string_view id,
                                        const nlohmann::json& marks);

}  // namespace tavrin::service::page::data

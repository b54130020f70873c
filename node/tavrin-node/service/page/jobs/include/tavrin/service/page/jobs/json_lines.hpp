#pragma once
// Files of JSON lines: logs that only grow, and the records a worker writes. A record is one line
// of compact JSON; a reader passes over lines that do not read.
#include <cstddef>
#include <filesystem>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace tavrin::service::page::jobs {

// Appends the value's compact JSON text and one line feed to the file, making the file and its
// missing folders; a failure is not reported. The line goes out in one write to the file opened
// for appending, and the process's appends take turns, so that lines appended at once never mix.
void write_file_creating_folders(const std::filesystem::path& path, const nlohmann::json& value);

// The lines of a JSON-lines text that read as one JSON value each, in order, at most `most` of
// them: a line ends at "\n" (a "\r" before it dropped), and a line that is no JSON is passed over.
nlohmann::ordered_json json_lines(std::string_view text,
                                  std::size_t most = static_cast<std::size_t>(-1));

// Every line of the file that is one JSON value, in the file's order; empty when the file cannot
// be read.
std::vector<nlohmann::json> read_json_lines(const std::filesystem::path& path);

}  // namespace tavrin::service::page::jobs

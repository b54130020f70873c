#pragma once
// Files of JSON lines that only grow: the assistant's logs of questions and commands. A record is
// one line of compact JSON; a reader passes over lines that do not read.
#include <filesystem>
#include <vector>

#include <nlohmann/json.hpp>

namespace tavrin::jobs {

// Appends the value's compact JSON text and one line feed to the file, making the file and its
// missing folders; a failure is not reported. The line goes out in one write to the file opened
// for appending, and the process's appends take turns, so that lines appended at once never mix.
void write_file_creating_folders(const std::filesystem::path& path, const nlohmann::json& value);

// Every line of the file that is one JSON value, in the file's order; empty when the file cannot
// be read.
std::vector<nlohmann::json> read_json_lines(const std::filesystem::path& path);

}  // namespace tavrin::jobs

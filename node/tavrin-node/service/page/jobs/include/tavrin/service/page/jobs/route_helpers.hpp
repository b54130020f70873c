#pragma once
// What the routes of the job, data and workspace features share beyond the node's own-page guard,
// its JSON replies (`api::is_local_request`, `api::json_reply_no_store`, `api::error_body`), the
// clock (`now_unix_ms`) and the job files (job_files.hpp): the "from" of a query that pages through
// a job's events, the check of a workspace project's record, and the SHA-256 of a file.
#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tavrin/api/http.hpp"

namespace tavrin::service::page::jobs {

// The "from" parameter of a raw query string: the first piece that begins "from=", its rest an
// optional "+" and decimal digits that fit in 64 bits. 0 for no query, no such piece or any other
// value (nothing is percent-decoded).
std::uint64_t query_from(std::optional<std::string_view> query);

// The raw query of a request's target (what follows "?"), none without one.
std::optional<std::string_view> query_of(const api::Request& request);
// The text after "<key>=" of the first piece of a raw query (split at "&") that begins so, as it
// stands (not decoded); none without a query or such a piece.
std::optional<std::string_view> query_value(std::optional<std::string_view> query,
                                            std::string_view key);

// A file or folder that a person names for a worker to read (a training run's data, a data set's or
// knowledge set's folder, a test set's file), as the node checks it and keeps it: made absolute
// against the node's working folder, where it is checked, since a worker reads it from a job
// folder of its own. None when the text is empty or holds a control character (a NUL would cut
// the name short where the system reads it).
std::optional<std::filesystem::path> given_path(std::string_view text);

// A name as a job or set keeps it: white space trimmed off both ends, every control character
// dropped (they do not count), the first `most` characters of the rest.
std::string clean_name(std::string_view name, std::size_t most);

inline constexpr std::array<std::string_view, 11> kProjectKinds{
    "stt",    "tts",     "own",      "read",     "image",    "video",
    "detect", "segment", "language", "classify", "embedding"};
inline constexpr std::array<std::string_view, 6> kProjectSteps{"aim",  "data",  "plan",
                                                               "work", "tests", "training"};

// One rule of a project's gate: a share of a test set to stay above or to keep.
struct Gate {
  std::string set;
  std::string rule;  // "above" or "keep"
  std::uint64_t hundredths = 0;
};

// The fields of a workspace project that its routes check before they keep it.
struct Project {
  std::string name;
  std::string kind;
  std::string step;
  std::string base;
  std::string data;
  std::string knowledge;
  std::string aim;
  std::vector<Gate> gate;
};

// None when the record keeps every rule, else the message of the first rule it breaks (the routes
// answer it with 400). Lengths count characters, not bytes.
std::optional<std::string> check_project(const Project& project);

// The file's SHA-256 as 64 lower-case hexadecimal digits, read through one buffer of 1 MiB
// whatever the file's size; none when it cannot be opened or read.
std::optional<std::string> file_sha256_hex(const std::filesystem::path& path);

}  // namespace tavrin::service::page::jobs

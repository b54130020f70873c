#pragma once
// What the routes of the own page share beyond their guard, their JSON replies
// (`api::json_reply_no_store`, `api::error_body`), the clock (`now_unix_ms`) and the job files
// (job_files.hpp): the answer to a refusal, the "from" of a query that pages through a job's
// events, the pieces of a query, a path or name as a person gives it, and the SHA-256 of a file.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "tavrin/api/http.hpp"
#include "tavrin/common/error.hpp"

namespace tavrin::service::page::jobs {

// The status a page route answers an error of `kind` with: the status the node's APIs give it
// (api/error.hpp), but 409 for a state that is not as the operation needs (a job going, a name
// taken, a list full: it conflicts with what is there) and 413 for a request over a limit.
unsigned refusal_status(ErrorKind kind);
// {"error": the error's message} with the status of its kind.
api::Response refusal(const Error& error);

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

// A file or folder that a person names for a worker to read (the data a job reads, the folder
// of a set of documents, a file of items), as the node checks it and keeps it: made absolute
// against the node's working folder, where it is checked, since a worker reads it from a job
// folder of its own. None when the text is empty or holds a control character (a NUL would cut
// the name short where the system reads it).
std::optional<std::filesystem::path> given_path(std::string_view text);

// A name as a job or set keeps it: white space trimmed off both ends, every control character
// dropped (they do not count), the first `most` characters of the rest.
std::string clean_name(std::string_view name, std::size_t most);

// The file's SHA-256 as 64 lower-case hexadecimal digits, read through one buffer of 1 MiB
// whatever the file's size; none when it cannot be opened or read.
std::optional<std::string> file_sha256_hex(const std::filesystem::path& path);

}  // namespace tavrin::service::page::jobs

#pragma once
// The rules that every file route shares: how a request's path becomes a file or folder inside the
// data folder, which names a file or folder may have, which files only the agent may read, which
// it alone writes, and how a file's time, type and download name are written.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace tavrin::service::page::files {

// The canonical path that `request_path` names below `root` ("/"-separated, empty pieces
// skipped, each piece a valid name), links followed; none when a piece is refused, nothing exists
// there, or the path leads out of the root (the root itself is inside).
std::optional<std::filesystem::path> resolve_in_root(const std::filesystem::path& root,
                                                     std::string_view request_path);

// 1 to 255 bytes, neither "." nor "..", not ending in a space or ".", and without control
// characters (below U+0020, U+007F to U+009F) or any of " * / : < > ? \ |.
bool is_valid_name(std::string_view name);

// A file that holds a key or the account's sign-in, by its name alone: lower-cased, "account.json"
// or ending in ".key", ".key.der" or ".pem". Listed, never read, downloaded or saved here.
bool is_secret_file(const std::filesystem::path& path);

// Whether a canonical path (as `resolve_in_root` gives it) is a folder where this computer's
// keeper of secrets holds them as files, or lies below one: by where the folder is, whatever it is
// named. Such a folder is listed as secret, and nothing in it is listed, read, downloaded, saved,
// made or uploaded here.
bool in_credential_store(const std::filesystem::path& canonical);
// A secret file by its name, or anything in the keeper's folders.
bool is_kept_secret(const std::filesystem::path& canonical);

// A file of the agent's own at the top of the data folder (the presence note, the state and Raft
// stores, the budget, the giver's settings, the secrets' index): never saved, made or uploaded
// here, so that a page cannot confirm a person who is not there or rewrite the agent's state.
// `folder` is canonical, as `resolve_in_root` gives it.
bool is_agent_file(const std::filesystem::path& root, const std::filesystem::path& folder,
                   std::string_view name);
inline constexpr std::string_view kAgentFileRefused =
    "this file is the agent's own: it is not written here";
inline constexpr std::string_view kSecretRefused =
    "this file holds a key or a sign-in: it is kept to the agent";

// A last-write time in nanoseconds since 1970 as Unix milliseconds; 0 before 1970.
std::int64_t modified_ms(std::int64_t mtime_ns);

// By the lower-cased extension (after the last "." of the name, none when the only "." is the
// first character): png, jpg and jpeg, gif, bmp, webp; "application/octet-stream" for the rest.
std::string content_type_for(const std::filesystem::path& path);

// The name with every character other than an ASCII letter or digit, "-", "." or "_" replaced by
// one "_".
std::string download_name(const std::filesystem::path& path);

// The name of a path's last component as text, invalid UTF-8 replaced.
std::string name_text(const std::filesystem::path& path);

}  // namespace tavrin::service::page::files

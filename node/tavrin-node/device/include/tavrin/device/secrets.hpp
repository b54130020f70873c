#pragma once
// The secrets of services outside the cluster that a person gives the node ("claude": an
// Anthropic API key; "huggingface": a Hugging Face access token). The values live in the
// computer's keeper of secrets (platform/credentials.hpp), one per data folder and name; the data
// folder holds only the index "secrets.json": per kept secret its hint (last four characters),
// when it was stored and last used, and the latest uses. No value is ever written to the index,
// a reply or a log.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "tavrin/api/http.hpp"
#include "tavrin/common/error.hpp"

namespace tavrin::device {

// The index: keys in byte order of their names, as nlohmann's sorted object keeps them.
using SecretsIndex = nlohmann::json;

inline constexpr std::string_view kNoSuchSecret = "no such secret";
inline constexpr std::size_t kSecretUsesKept = 100;

// "Tavrin/" + the 64-bit FNV-1a of the lower-cased data folder path (16 lower-case hex digits)
// + "/" + name: two spellings of one folder that differ only in letter case share their secrets.
std::string credential_target(const std::filesystem::path& data_dir, std::string_view name);

[[nodiscard]] Result<void> store_secret(const std::filesystem::path& data_dir,
                                        std::string_view name, std::string_view value);
void delete_secret(const std::filesystem::path& data_dir, std::string_view name);
// The kept value, white space cut from both ends; nothing when none (or an empty one) is kept.
// For "claude", a key left in the old file "helper/anthropic.key" is first moved into the store.
std::optional<std::string> read_secret(const std::filesystem::path& data_dir,
                                       std::string_view name);
// Notes that `what` used the secret: its entry's "used" and a record in front of "_uses".
void record_secret_use(const std::filesystem::path& data_dir, std::string_view name,
                       std::string_view what);

// A missing, unreadable or damaged index, or one that is not an object, reads as an empty object.
SecretsIndex load_secrets_index(const std::filesystem::path& data_dir);
// Writes the index whole; a failure is not reported.
void save_secrets_index(const std::filesystem::path& data_dir, const SecretsIndex& index);

// The last four characters of the value (all of it when shorter).
std::string secret_hint(std::string_view value);
// The form check of the two known secrets; false for any other name.
bool secret_looks_valid(std::string_view name, std::string_view value);
// What the page is told when a value does not pass the form check of the name.
std::string secret_form_message(std::string_view name);
// One entry per known name, in the order "claude", "huggingface".
nlohmann::json list_secrets(const std::filesystem::path& data_dir);

// GET "/secrets/v1", POST and DELETE "/secrets/v1/{name}", for this computer's own page only.
api::Router secrets_routes(std::filesystem::path data_dir);

}  // namespace tavrin::device

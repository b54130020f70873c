#pragma once
// The writing side of the file browser: text saved over a file unless the file changed since it
// was read, a folder made, and an upload's file placed before its body arrives and moved to its
// name after. Nothing here writes over a secret file or the agent's own, and no refusal changes
// anything on disk.
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "tavrin/common/error.hpp"
#include "tavrin/service/page/files/bodies.hpp"

namespace tavrin::service::page::files {

// A save's temporary name: the target's extension (the text after its last ".", none when the
// only "." is the first character) replaced by "<pid>-<ns>.part", or that added after a ".".
std::string save_part_name(std::string_view name, std::uint32_t pid, std::uint32_t nanos);
// An upload's: "." , the name, ".", "<pid>-<ns>.part".
std::string upload_part_name(std::string_view name, std::uint32_t pid, std::uint32_t nanos);

// Saves `asked` below `root`: {"modified","size"}, or the refusal.
Result<nlohmann::json> save_text(const std::filesystem::path& root, const Save& asked);
// Makes the folder `asked` names below `root`: {"name"} with the name trimmed, or the refusal.
Result<nlohmann::json> make_folder(const std::filesystem::path& root, const NewFolder& asked);
// Where an upload of `name` (not yet trimmed) into the folder `path` below `root` goes while its
// body arrives: a temporary file of the folder, not yet made; or the refusal.
Result<std::filesystem::path> place_upload(const std::filesystem::path& root, std::string_view path,
                                           std::string_view name);
// The upload's body whole in `part`: forced to disk and given its name in the same folder, never
// over anything of that name; {"name","size"}, or the refusal. `part` is gone either way.
Result<nlohmann::json> finish_upload(const std::filesystem::path& part, std::string_view name);

}  // namespace tavrin::service::page::files

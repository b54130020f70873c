#pragma once
// The JSON bodies of the file browser's writing routes, each read whole and strictly by its record
// table through json::read_body.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "tavrin/common/json_record.hpp"

namespace tavrin::service::page::files {

// POST /host/v1/files/folder: the folder made in `path` (the data folder when empty).
struct NewFolder {
  std::string path;
  std::string name;
};
// POST /host/v1/files/save: the file's new text, and the "modified" of the view it was edited from.
struct Save {
  std::string path;
  std::string text;
  std::int64_t modified = 0;
};

inline constexpr auto kNewFolder =
    json::record("struct NewFolder", json::field<&NewFolder::path>("path", json::Need::Default),
                 json::field<&NewFolder::name>("name"));
inline constexpr auto kSave =
    json::record("struct Save", json::field<&Save::path>("path"), json::field<&Save::text>("text"),
                 json::field<&Save::modified>("modified"));

}  // namespace tavrin::service::page::files

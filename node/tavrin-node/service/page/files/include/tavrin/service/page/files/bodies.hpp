#pragma once
// The JSON bodies of the file browser's writing routes, each read whole and strictly.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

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

std::optional<NewFolder> read_new_folder(std::string_view body);
std::optional<Save> read_save(std::string_view body);

}  // namespace tavrin::service::page::files

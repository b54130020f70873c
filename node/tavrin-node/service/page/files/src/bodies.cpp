// Reading the file routes' bodies through their record tables.
#include "tavrin/service/page/files/bodies.hpp"

#include "tavrin/common/json_body.hpp"

namespace tavrin::service::page::files {
namespace {

// Only path is marked Need::Default; make_folder takes an empty path as the data folder itself, so
// the new folder then goes at the top.
constexpr auto kNewFolder =
    json::record("struct NewFolder", json::field<&NewFolder::path>("path", json::Need::Default),
                 json::field<&NewFolder::name>("name"));
// No field here is marked Default: save_text needs modified to tell whether the file changed since
// it was read.
constexpr auto kSave =
    json::record("struct Save", json::field<&Save::path>("path"), json::field<&Save::text>("text"),
                 json::field<&Save::modified>("modified"));

}  // namespace

std::optional<NewFolder> read_new_folder(std::string_view body) {
  return json::read_body<NewFolder>(body, kNewFolder);
}

std::optional<Save> read_save(std::string_view body) { return json::read_body<Save>(body, kSave); }

}  // namespace tavrin::service::page::files

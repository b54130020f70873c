#pragma once
// The bodies of the data routes: a new data set, a picture's label text and its boxes, and a
// reviewer's mark, with the record tables json::read_body reads them by. Each is one strict JSON
// text, an object by key or an array in field order, unknown keys skipped and a repeated key
// refused; a body that does not read gives no record at all.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tavrin/common/json_record.hpp"

namespace tavrin::service::page::data {

// POST /data/v1/sets
struct Create {
  std::string name;
  std::string folder;
  std::string kind;
  std::string project;              // empty when absent
  std::optional<std::string> keep;  // absent or null: "copy"
};

// PUT /data/v1/sets/{id}/label/text
struct Said {
  std::string text;
};

// One box of a picture, in fractions of the picture, read within the boxes' list as a record of
// its own.
struct Box {
  std::uint32_t cls = 0;
  double x = 0, y = 0, w = 0, h = 0;
};
void write_json(json::Writer& w, const Box& v);
[[nodiscard]] Result<void> read_json(json::Reader& r, Box& v);
// PUT /data/v1/sets/{id}/label/boxes
struct Labels {
  std::vector<Box> boxes;
  std::optional<std::vector<std::string>> classes;  // absent or null: the class list is kept
};

// PUT /data/v1/sets/{id}/review: a reviewer's mark on one record. A `grade` may be absent from an
// object (none) but must be given in an array; null is none for both.
struct Mark {
  std::string key;
  std::optional<std::string> grade;
  std::optional<std::string> answer;
};

inline constexpr std::string_view kGiveDataset =
    "a dataset is a name, the data's folder and the kind of model it is for";
inline constexpr std::string_view kGiveText = "give the text";
inline constexpr std::string_view kGiveBoxes = "give the boxes";

inline constexpr auto kCreate =
    json::record("struct Create", json::field<&Create::name>("name"),
                 json::field<&Create::folder>("folder"), json::field<&Create::kind>("kind"),
                 json::field<&Create::project>("project", json::Need::Default),
                 json::field<&Create::keep>("keep", json::Need::Default));
inline constexpr auto kSaid = json::record("struct Said", json::field<&Said::text>("text"));
inline constexpr auto kLabels =
    json::record("struct Labels", json::field<&Labels::boxes>("boxes"),
                 json::field<&Labels::classes>("classes", json::Need::Default));
inline constexpr auto kMark =
    json::record("struct Mark", json::field<&Mark::key>("key"),
                 json::field<&Mark::grade>("grade", json::Need::Optional),
                 json::field<&Mark::answer>("answer", json::Need::Default));

}  // namespace tavrin::service::page::data

#pragma once
// The bodies of the knowledge routes: a set to make, and a wrong answer to keep, with the record
// tables json::read_body reads them by. Each is one strict JSON text, an object by key or an array
// in field order, unknown keys skipped and a repeated key refused; a body that does not read gives
// no record at all.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tavrin/common/json_record.hpp"

namespace tavrin::service::page::knowledge {

// POST /knowledge/v1/sets
struct Create {
  std::string name;
  std::string folder;  // the documents' folder on this computer
};
// POST /knowledge/v1/sets/{id}/wrong
struct Wrong {
  std::string question;
  std::string answer;
  std::vector<std::string> sources;  // empty when the body gives none
};

inline constexpr std::string_view kCreateRefused =
    "a knowledge set is a name and the documents' folder";
inline constexpr std::string_view kWrongRefused = "give the question and the answer";

inline constexpr auto kCreate = json::record("struct Create", json::field<&Create::name>("name"),
                                             json::field<&Create::folder>("folder"));
inline constexpr auto kWrong =
    json::record("struct Wrong", json::field<&Wrong::question>("question"),
                 json::field<&Wrong::answer>("answer"),
                 json::field<&Wrong::sources>("sources", json::Need::Default));

}  // namespace tavrin::service::page::knowledge

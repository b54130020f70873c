// Reading the knowledge routes' bodies through their record tables.
#include "tavrin/service/page/knowledge/bodies.hpp"

#include "tavrin/common/json_body.hpp"

namespace tavrin::service::page::knowledge {
namespace {

// The field order is part of the format: a body sent as an array is matched by position, so the
// name comes first and the folder second.
constexpr auto kCreate = json::record("struct Create", json::field<&Create::name>("name"),
                                      json::field<&Create::folder>("folder"));
// `Need::Default` lets a body leave out the sources: {"question":"q","answer":"a"} still reads,
// with an empty list.
constexpr auto kWrong = json::record("struct Wrong", json::field<&Wrong::question>("question"),
                                     json::field<&Wrong::answer>("answer"),
                                     json::field<&Wrong::sources>("sources", json::Need::Default));

}  // namespace

// Blank values are not judged here: `create_set` refuses a name that is empty after cleaning.
std::optional<Create> read_create(std::string_view body) {
  return json::read_body<Create>(body, kCreate);
}

std::optional<Wrong> read_wrong(std::string_view body) {
  return json::read_body<Wrong>(body, kWrong);
}

}  // namespace tavrin::service::page::knowledge

// Reading the assistant's bodies through their record tables.
#include "tavrin/service/page/helper/bodies.hpp"

#include "tavrin/common/json_body.hpp"

namespace tavrin::service::page::helper {
namespace {

using json::field;
using json::record;
// Turns the text of a request body into one of six records, or into nothing. Each reader pairs a
// record type with the table that names its fields, and json::read_body does the reading for them
// all. Fields marked with this constant may be absent and then take their default; the others are
// required.
constexpr auto D = json::Need::Default;

constexpr auto kNewKey = record("struct NewKey", field<&NewKey::key>("key"));
constexpr auto kMode = record("struct Mode", field<&Mode::mode>("mode"));
constexpr auto kLimit = record("struct Limit", field<&Limit::tokens>("tokens"));
// A body with only "command" reads, leaving risk empty and edited false.
constexpr auto kRan = record("struct Ran", field<&Ran::command>("command"),
                             field<&Ran::risk>("risk", D), field<&Ran::edited>("edited", D));
constexpr auto kAdded = record("struct Added", field<&Added::name>("name"),
                               field<&Added::command>("command", D), field<&Added::url>("url", D));
constexpr auto kLevel =
    record("struct Level", field<&Level::tool>("tool", D), field<&Level::on>("on"));

}  // namespace

std::optional<NewKey> read_new_key(std::string_view body) {
  return json::read_body<NewKey>(body, kNewKey);
}
// Takes any string as the mode; which modes are allowed is for the caller to check.
std::optional<Mode> read_mode_body(std::string_view body) {
  return json::read_body<Mode>(body, kMode);
}
std::optional<Limit> read_limit_body(std::string_view body) {
  return json::read_body<Limit>(body, kLimit);
}
std::optional<Ran> read_ran(std::string_view body) { return json::read_body<Ran>(body, kRan); }
std::optional<Added> read_added(std::string_view body) {
  return json::read_body<Added>(body, kAdded);
}
std::optional<Level> read_level(std::string_view body) {
  return json::read_body<Level>(body, kLevel);
}

}  // namespace tavrin::service::page::helper

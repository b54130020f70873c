#pragma once
// The bodies of the assistant's routes and of its tool servers' routes, with the record tables
// json::read_body reads them by. Each is one strict JSON text, an object by key or an array in
// field order, unknown keys skipped and a repeated key refused; a body that does not read gives no
// record at all.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "tavrin/common/json_record.hpp"

namespace tavrin::service::page::helper {

// POST /helper/v1/key
struct NewKey {
  std::string key;
};
// POST /helper/v1/mode
struct Mode {
  std::string mode;
};
// POST /helper/v1/limit
struct Limit {
  std::uint64_t tokens = 0;
};
// POST /helper/v1/ran
struct Ran {
  std::string command;
  std::string risk;  // empty when absent
  bool edited = false;
};
// POST /helper/v1/tools
struct Added {
  std::string name;
  std::string command;  // empty when absent
  std::string url;      // empty when absent
};
// POST /helper/v1/tools/{name}/level
struct Level {
  std::string tool;  // empty when absent: the whole server
  bool on = false;
};

inline constexpr auto kNewKey = json::record("struct NewKey", json::field<&NewKey::key>("key"));
inline constexpr auto kMode = json::record("struct Mode", json::field<&Mode::mode>("mode"));
inline constexpr auto kLimit = json::record("struct Limit", json::field<&Limit::tokens>("tokens"));
inline constexpr auto kRan = json::record("struct Ran", json::field<&Ran::command>("command"),
                                          json::field<&Ran::risk>("risk", json::Need::Default),
                                          json::field<&Ran::edited>("edited", json::Need::Default));
inline constexpr auto kAdded =
    json::record("struct Added", json::field<&Added::name>("name"),
                 json::field<&Added::command>("command", json::Need::Default),
                 json::field<&Added::url>("url", json::Need::Default));
inline constexpr auto kLevel =
    json::record("struct Level", json::field<&Level::tool>("tool", json::Need::Default),
                 json::field<&Level::on>("on"));

}  // namespace tavrin::service::page::helper

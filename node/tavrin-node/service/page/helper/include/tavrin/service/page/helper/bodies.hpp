#pragma once
// The bodies of the assistant's routes and of its tool servers' routes. Each is one strict JSON
// text, an object by key or an array in field order, unknown keys skipped and a repeated key
// refused; a body that does not read gives no record at all.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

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

std::optional<NewKey> read_new_key(std::string_view body);
std::optional<Mode> read_mode_body(std::string_view body);
std::optional<Limit> read_limit_body(std::string_view body);
std::optional<Ran> read_ran(std::string_view body);
std::optional<Added> read_added(std::string_view body);
std::optional<Level> read_level(std::string_view body);

}  // namespace tavrin::service::page::helper

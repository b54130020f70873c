#pragma once
// A limit in seconds given by an environment variable of the node: decimal digits, 1 to 86,400.
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <optional>

namespace tavrin {

// None when the variable is unset, empty, 0, above a day or not decimal digits alone.
inline std::optional<std::chrono::milliseconds> seconds_setting(const char* name) {
  const char* text = std::getenv(name);
  if (text == nullptr || *text == '\0') return std::nullopt;
  std::uint64_t seconds = 0;
  for (const char* c = text; *c != '\0'; ++c) {
    if (*c < '0' || *c > '9') return std::nullopt;
    seconds = seconds * 10 + static_cast<std::uint64_t>(*c - '0');
    if (seconds > 86'400) return std::nullopt;
  }
  if (seconds == 0) return std::nullopt;
  return std::chrono::milliseconds(seconds * 1000);
}

}  // namespace tavrin

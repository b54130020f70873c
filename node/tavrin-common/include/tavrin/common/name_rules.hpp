#pragma once
// The rules for names and keys that people give: which characters, how many.
#include <string_view>

namespace tavrin {

bool is_plain_name(std::string_view s);        // 1-64 of letters, digits, "-", "." and "_"
bool is_lower_name(std::string_view s);        // 1-40 of lower-case letters, digits and "-"
bool is_stream_name(std::string_view s);       // 1-40 of letters, digits and "-"
bool is_tool_server_name(std::string_view s);  // 1-32 of letters, digits, "-" and "_"; not "tavrin"
bool is_assistant_key(
    std::string_view s);  // 40-300 of letters, digits, "-", "_", with the provider's prefix

inline constexpr std::string_view kPlainNameRefusal =
    "a name of letters, digits, -, _ and ., 64 at most";
inline constexpr std::string_view kToolServerNameRefusal =
    "a name of letters, digits, - and _, 32 at most";

}  // namespace tavrin

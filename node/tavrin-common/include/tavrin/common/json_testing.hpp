#pragma once
// What the tests of JSON readers share: a refusal without its position, and the refusal that
// reading a whole text as some type meets.
#include <string>
#include <string_view>

#include "tavrin/common/json_io.hpp"

namespace tavrin::json {

// "missing field `x` at line 1 column 7" -> "missing field `x`".
inline std::string bare(std::string_view message) {
  return std::string(message.substr(0, message.rfind(" at line ")));
}

// The refusal of `text` read whole as T, without its position; "(read)" when it reads.
template <class T>
std::string refusal(std::string_view text) {
  auto r = from_json<T>(text);
  return r ? std::string("(read)") : bare(r.error().message);
}

}  // namespace tavrin::json

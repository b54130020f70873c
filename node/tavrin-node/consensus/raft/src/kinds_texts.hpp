#pragma once
// What the readers of the Raft records say when they refuse a value with kinds.
#include "tavrin/common/json_record.hpp"

namespace tavrin::consensus::raft {

// The refusals of `json::TaggedTexts::described`, naming the kind whose content is missing.
constexpr json::TaggedTexts kinds_texts(std::string_view expected) {
  auto t = json::TaggedTexts::described(expected);
  t.bare_value = t.bare_fields = "invalid type: unit variant `{}`, expected a variant with content";
  return t;
}

}  // namespace tavrin::consensus::raft

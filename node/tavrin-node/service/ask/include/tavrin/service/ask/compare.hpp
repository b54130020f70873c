#pragma once
// The form in which answers to the same question are compared: the last number in the text when
// it holds one, else its last non-blank line with its words joined by single blanks, lower-cased.
// A question asked along several paths: each path's own question, and the vote over the answers.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "tavrin/v1/ask.hpp"

#include "tavrin/types/node_id.hpp"

namespace tavrin::service::ask {

std::string comparison_form(std::string_view text);

// The answer most paths agree on: its own text and how many answers share its form.
struct Vote {
  std::string answer;
  std::uint32_t agreed = 0;
  friend bool operator==(const Vote&, const Vote&) = default;
};
// Of the answers in path order, the first whose comparison form the most answers share; none for
// no answers.
std::optional<Vote> vote(std::span<const std::string> answers);

// What path `i` (from 0) asks and of whom: head i modulo the number of heads (which must not be
// empty), the question with seed + i + 1 (wrapping), one path and the given temperature.
struct PathRequest {
  NodeId head;
  v1::AskRequest request;
};
PathRequest path_request(const v1::AskRequest& request, std::span<const NodeId> heads,
                         float temperature, std::size_t i);

}  // namespace tavrin::service::ask

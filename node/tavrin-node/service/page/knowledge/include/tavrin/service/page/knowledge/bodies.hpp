#pragma once
// The bodies of the knowledge routes: a set to make, and a wrong answer to keep. Each is one strict
// JSON text, an object by key or an array in field order, unknown keys skipped and a repeated key
// refused; a body that does not read gives no record at all.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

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

std::optional<Create> read_create(std::string_view body);
std::optional<Wrong> read_wrong(std::string_view body);

}  // namespace tavrin::service::page::knowledge

#pragma once
// A workspace project's record as its routes check it before they keep it: its kinds of model,
// its steps, its gate of test sets, and the rules of its fields.
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tavrin::service::page::projects {

inline constexpr std::array<std::string_view, 11> kProjectKinds{
    "stt",    "tts",     "own",      "read",     "image",    "video",
    "detect", "segment", "language", "classify", "embedding"};
inline constexpr std::array<std::string_view, 6> kProjectSteps{"aim",  "data",  "plan",
                                                               "work", "tests", "training"};

// One rule of a project's gate: a share of a test set to stay above or to keep.
struct Gate {
  std::string set;
  std::string rule;  // "above" or "keep"
  std::uint64_t hundredths = 0;
};

// The fields of a workspace project that its routes check before they keep it.
struct CheckedProject {
  std::string name;
  std::string kind;
  std::string step;
  std::string base;
  std::string data;
  std::string knowledge;
  std::string aim;
  std::vector<Gate> gate;
};

// None when the record keeps every rule, else the message of the first rule it breaks (the routes
// answer it with 400). Lengths count characters, not bytes.
std::optional<std::string> check_project(const CheckedProject& project);

}  // namespace tavrin::service::page::projects

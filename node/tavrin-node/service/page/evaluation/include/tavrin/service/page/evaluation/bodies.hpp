#pragma once
// The bodies of the test-set and expert routes. Each is one strict JSON text, an object by key or
// an array in field order, unknown keys skipped and a repeated key refused; a body that does not
// read gives no record at all, and the route answers its one fixed sentence.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tavrin::service::page::evaluation {

// POST /tests/v1/sets
struct Create {
  std::string name;
  std::string file;
  std::string kind;
  std::string check;
};
// One answer marked by a person.
struct Mark {
  std::uint64_t n = 0;
  bool right = false;
  std::string correct;  // empty when not given
};
// POST /tests/v1/sets/{id}/runs/{run}/review
struct Review {
  std::vector<Mark> marks;
};
// POST /tests/v1/sets/{id}/versus
struct Vote {
  std::string a;
  std::string b;
  std::uint64_t n = 0;
  std::string better;
};
// The optional body of POST /tests/v1/sets/{id}/runs.
struct EvalOptions {
  std::optional<std::uint32_t> limit;
  std::optional<std::string> knowledge;
};
// POST /training/v1/experts
struct Asked {
  std::optional<std::string> model;
  std::optional<std::string> run;
  std::optional<std::string> text;
};

inline constexpr std::string_view kCreateRefused =
    "a test set is a name, its file, the kind of model and how answers are checked";
inline constexpr std::string_view kReviewRefused = "say each answer right or wrong";
inline constexpr std::string_view kVoteRefused = "say the two runs, the item and which was better";
inline constexpr std::string_view kAskedRefused = "give a model or a run";

std::optional<Create> read_create(std::string_view body);
std::optional<Review> read_review(std::string_view body);
std::optional<Vote> read_vote(std::string_view body);
std::optional<EvalOptions> read_eval_options(std::string_view body);
std::optional<Asked> read_asked(std::string_view body);

}  // namespace tavrin::service::page::evaluation

#pragma once
// The bodies of the test-set and expert routes, with the record tables json::read_body reads them
// by. Each is one strict JSON text, an object by key or an array in field order, unknown keys
// skipped and a repeated key refused; a body that does not read gives no record at all, and the
// route answers its one fixed sentence.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tavrin/common/json_record.hpp"

namespace tavrin::service::page::evaluation {

// POST /tests/v1/sets
struct Create {
  std::string name;
  std::string file;
  std::string kind;
  std::string check;
};
// One answer marked by a person, read within the review's list as a record of its own.
struct Mark {
  std::uint64_t n = 0;
  bool right = false;
  std::string correct;  // empty when not given
};
void write_json(json::Writer& w, const Mark& v);
[[nodiscard]] Result<void> read_json(json::Reader& r, Mark& v);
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

inline constexpr auto kCreate = json::record(
    "struct Create", json::field<&Create::name>("name"), json::field<&Create::file>("file"),
    json::field<&Create::kind>("kind"), json::field<&Create::check>("check"));
inline constexpr auto kReview = json::record("struct Review", json::field<&Review::marks>("marks"));
inline constexpr auto kVote =
    json::record("struct Vote", json::field<&Vote::a>("a"), json::field<&Vote::b>("b"),
                 json::field<&Vote::n>("n"), json::field<&Vote::better>("better"));
inline constexpr auto kEvalOptions = json::record(
    "struct EvalOptions", json::field<&EvalOptions::limit>("limit", json::Need::Default),
    json::field<&EvalOptions::knowledge>("knowledge", json::Need::Default));
inline constexpr auto kAsked =
    json::record("struct Asked", json::field<&Asked::model>("model", json::Need::Default),
                 json::field<&Asked::run>("run", json::Need::Default),
                 json::field<&Asked::text>("text", json::Need::Default));

}  // namespace tavrin::service::page::evaluation

// Reading the test-set and expert routes' bodies through their record tables.
#include "tavrin/service/page/evaluation/bodies.hpp"

#include "tavrin/common/json_body.hpp"

namespace tavrin::service::page::evaluation {

constexpr auto kMark =
    json::record("struct Mark", json::field<&Mark::n>("n"), json::field<&Mark::right>("right"),
                 json::field<&Mark::correct>("correct", json::Need::Default));
TAVRIN_JSON_BY_TABLE(Mark, kMark)

namespace {

constexpr auto kCreate = json::record(
    "struct Create", json::field<&Create::name>("name"), json::field<&Create::file>("file"),
    json::field<&Create::kind>("kind"), json::field<&Create::check>("check"));
constexpr auto kReview = json::record("struct Review", json::field<&Review::marks>("marks"));
constexpr auto kVote =
    json::record("struct Vote", json::field<&Vote::a>("a"), json::field<&Vote::b>("b"),
                 json::field<&Vote::n>("n"), json::field<&Vote::better>("better"));
constexpr auto kEvalOptions = json::record(
    "struct EvalOptions", json::field<&EvalOptions::limit>("limit", json::Need::Default),
    json::field<&EvalOptions::knowledge>("knowledge", json::Need::Default));
constexpr auto kAsked =
    json::record("struct Asked", json::field<&Asked::model>("model", json::Need::Default),
                 json::field<&Asked::run>("run", json::Need::Default),
                 json::field<&Asked::text>("text", json::Need::Default));

}  // namespace

std::optional<Create> read_create(std::string_view body) {
  return json::read_body<Create>(body, kCreate);
}
std::optional<Review> read_review(std::string_view body) {
  return json::read_body<Review>(body, kReview);
}
std::optional<Vote> read_vote(std::string_view body) { return json::read_body<Vote>(body, kVote); }
std::optional<EvalOptions> read_eval_options(std::string_view body) {
  return json::read_body<EvalOptions>(body, kEvalOptions);
}
std::optional<Asked> read_asked(std::string_view body) {
  return json::read_body<Asked>(body, kAsked);
}

}  // namespace tavrin::service::page::evaluation

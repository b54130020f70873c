// The record of one marked answer, which the review's table reads within its list.
#include "tavrin/service/page/evaluation/bodies.hpp"

namespace tavrin::service::page::evaluation {
namespace {

constexpr auto kMark =
    json::record("struct Mark", json::field<&Mark::n>("n"), json::field<&Mark::right>("right"),
                 json::field<&Mark::correct>("correct", json::Need::Default));

}  // namespace

TAVRIN_JSON_BY_TABLE(Mark, kMark)

}  // namespace tavrin::service::page::evaluation

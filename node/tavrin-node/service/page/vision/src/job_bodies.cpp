// Reading the vision jobs' and the streams' bodies through their record tables.
#include "tavrin/service/page/vision/job_bodies.hpp"

#include "tavrin/common/json_body.hpp"

namespace tavrin::service::page::vision {
namespace {

using json::Need;

// Reads the bodies of the gather, autolabel, evaluate and stream requests, each through a
// constexpr table of its own. A table ties a JSON key to a struct member, and Need::Default marks
// the keys that are not asked for strictly. The readers add no checks of their own: the optional
// from json::read_body goes straight back, and ranges or allowed values are left to the caller.
constexpr auto kGather = json::record("struct Gather", json::field<&Gather::source>("source"),
                                      json::field<&Gather::every>("every", Need::Default),
                                      json::field<&Gather::motion>("motion", Need::Default),
                                      json::field<&Gather::most>("most", Need::Default),
                                      json::field<&Gather::minutes>("minutes", Need::Default));
// Only model is without the Default mark here, and the same holds for kEvaluate.
constexpr auto kAutolabel =
    json::record("struct Autolabel", json::field<&Autolabel::model>("model"),
                 json::field<&Autolabel::classes>("classes", Need::Default),
                 json::field<&Autolabel::conf>("conf", Need::Default),
                 json::field<&Autolabel::all>("all", Need::Default));
constexpr auto kEvaluate =
    json::record("struct Evaluate", json::field<&Evaluate::model>("model"),
                 json::field<&Evaluate::set>("set", Need::Default),
                 json::field<&Evaluate::held_back>("held_back", Need::Default),
                 json::field<&Evaluate::gate>("gate", Need::Default));
// The label repeats the bare type name, but the members belong to streams::Asked, not to the
// vision struct also called Asked.
constexpr auto kStreamAsked =
    json::record("struct Asked", json::field<&streams::Asked::name>("name"),
                 json::field<&streams::Asked::source>("source"),
                 json::field<&streams::Asked::run>("run", Need::Default),
                 json::field<&streams::Asked::ready>("ready", Need::Default),
                 json::field<&streams::Asked::conf>("conf", Need::Default),
                 json::field<&streams::Asked::send>("send", Need::Default),
                 json::field<&streams::Asked::zones>("zones", Need::Default));

}  // namespace

std::optional<Gather> read_gather(std::string_view body) {
  return json::read_body<Gather>(body, kGather);
}
std::optional<Autolabel> read_autolabel(std::string_view body) {
  return json::read_body<Autolabel>(body, kAutolabel);
}
std::optional<Evaluate> read_evaluate(std::string_view body) {
  return json::read_body<Evaluate>(body, kEvaluate);
}

namespace streams {
// Inside this namespace Asked means streams::Asked, so the template argument and kStreamAsked
// agree; moved out of it, the same line would name another type.
std::optional<Asked> read_asked(std::string_view body) {
  return json::read_body<Asked>(body, kStreamAsked);
}
}  // namespace streams

}  // namespace tavrin::service::page::vision

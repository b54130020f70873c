// Reading the vision routes' bodies through their record tables.
#include "tavrin/service/page/vision/bodies.hpp"

#include "tavrin/common/json_body.hpp"

namespace tavrin::service::page::vision {
namespace {

// Turns a JSON request body into an Asked or a Serve by handing it to json::read_body with a
// constexpr table that ties JSON keys to struct members. Only conf is marked Need::Default in
// either table. The readers return that call's optional unchanged, so callers must test it before
// use.
constexpr auto kAsked = json::record("struct Asked", json::field<&Asked::model>("model"),
                                     json::field<&Asked::image>("image"),
                                     json::field<&Asked::conf>("conf", json::Need::Default));
constexpr auto kServe = json::record("struct Serve", json::field<&Serve::name>("name"),
                                     json::field<&Serve::model>("model"),
                                     json::field<&Serve::conf>("conf", json::Need::Default));

}  // namespace

std::optional<Asked> read_asked(std::string_view body) {
  return json::read_body<Asked>(body, kAsked);
}
std::optional<Serve> read_serve(std::string_view body) {
  return json::read_body<Serve>(body, kServe);
}

}  // namespace tavrin::service::page::vision

// Reading the training routes' bodies through their record tables.
#include "tavrin/service/page/training/bodies.hpp"

#include "tavrin/common/json_body.hpp"

namespace tavrin::service::page::training {
namespace {

// Ties the JSON keys of the training routes' bodies to struct members in constant tables, one for
// each kind of body. A reader passes the raw body and its own table to json::read_body and returns
// the optional unchanged, so a refusal reaches the caller as none, without a reason.
constexpr auto kNewRecipe = json::record("struct NewRecipe", json::field<&NewRecipe::text>("text"));
constexpr auto kCut =
    json::record("struct Cut", json::field<&Cut::base>("base"), json::field<&Cut::text>("text"));
// Only "recipe" and "data" lack json::Need::Default, so they are what a start has to name.
constexpr auto kStart = json::record("struct Start", json::field<&Start::recipe>("recipe"),
                                     json::field<&Start::data>("data"),
                                     json::field<&Start::base>("base", json::Need::Default),
                                     json::field<&Start::measure>("measure", json::Need::Default),
                                     json::field<&Start::project>("project", json::Need::Default),
                                     json::field<&Start::dataset>("dataset", json::Need::Default));
// No range is set for "bits" here; publish_bits is what narrows a number to the supported ones.
constexpr auto kPublish = json::record("struct Publish", json::field<&Publish::name>("name"),
                                       json::field<&Publish::bits>("bits", json::Need::Default));

}  // namespace

std::optional<NewRecipe> read_new_recipe(std::string_view body) {
  return json::read_body<NewRecipe>(body, kNewRecipe);
}

std::optional<Cut> read_cut(std::string_view body) { return json::read_body<Cut>(body, kCut); }

std::optional<Start> read_start(std::string_view body) {
  return json::read_body<Start>(body, kStart);
}

std::optional<Publish> read_publish(std::string_view body) {
  return json::read_body<Publish>(body, kPublish);
}

}  // namespace tavrin::service::page::training

#pragma once
// The bodies of the training routes: a recipe to keep, a text for a tokenizer to cut, a run to
// start and a version to make of it, with the record tables json::read_body reads them by. Each is
// one strict JSON text, an object by key or an array in field order, unknown keys skipped and a
// repeated key refused; a body that does not read gives no record at all.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "tavrin/common/json_record.hpp"

namespace tavrin::service::page::training {

// POST /training/v1/recipes
struct NewRecipe {
  std::string text;
};
// POST /training/v1/tokens
struct Cut {
  std::string base;  // the model whose tokenizer cuts the text
  std::string text;
};

// POST /training/v1/runs
struct Start {
  std::string recipe;
  std::string data;
  std::optional<std::string> base;  // null reads as none
  std::uint32_t measure = 0;
  std::string project;
  std::string dataset;
};
// POST /training/v1/runs/{id}/export and .../publish
struct Publish {
  std::string name;
  std::uint8_t bits = 0;
};

inline constexpr std::string_view kGiveRecipe = "give the recipe's text";
inline constexpr std::string_view kNameModelAndText = "name the model and give a text";

inline constexpr auto kNewRecipe =
    json::record("struct NewRecipe", json::field<&NewRecipe::text>("text"));
inline constexpr auto kCut =
    json::record("struct Cut", json::field<&Cut::base>("base"), json::field<&Cut::text>("text"));
inline constexpr auto kStart = json::record(
    "struct Start", json::field<&Start::recipe>("recipe"), json::field<&Start::data>("data"),
    json::field<&Start::base>("base", json::Need::Default),
    json::field<&Start::measure>("measure", json::Need::Default),
    json::field<&Start::project>("project", json::Need::Default),
    json::field<&Start::dataset>("dataset", json::Need::Default));
inline constexpr auto kPublish =
    json::record("struct Publish", json::field<&Publish::name>("name"),
                 json::field<&Publish::bits>("bits", json::Need::Default));

}  // namespace tavrin::service::page::training

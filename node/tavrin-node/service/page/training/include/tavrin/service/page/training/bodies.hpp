#pragma once
// The bodies of the training routes: a recipe to keep, a text for a tokenizer to cut, a run to
// start and a version to make of it. Each is
// one strict JSON text, an object by key or an array in field order, unknown keys skipped and a
// repeated key refused; a body that does not read gives no record at all.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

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

std::optional<NewRecipe> read_new_recipe(std::string_view body);
std::optional<Cut> read_cut(std::string_view body);
std::optional<Start> read_start(std::string_view body);
std::optional<Publish> read_publish(std::string_view body);

}  // namespace tavrin::service::page::training

#pragma once
// The bodies of the training routes: a recipe to keep, and a text for a tokenizer to cut. Each is
// one strict JSON text, an object by key or an array in field order, unknown keys skipped and a
// repeated key refused; a body that does not read gives no record at all.
#include <optional>
#include <string>
#include <string_view>

namespace tavrin::service::training {

// POST /training/v1/recipes
struct NewRecipe {
  std::string text;
};
// POST /training/v1/tokens
struct Cut {
  std::string base;  // the model whose tokenizer cuts the text
  std::string text;
};

inline constexpr std::string_view kGiveRecipe = "give the recipe's text";
inline constexpr std::string_view kNameModelAndText = "name the model and give a text";

std::optional<NewRecipe> read_new_recipe(std::string_view body);
std::optional<Cut> read_cut(std::string_view body);

}  // namespace tavrin::service::training

#pragma once
// Training recipes: the TOML files of the worker package's "recipes" folder and of the person's own
// folder, and the keeping of a new one once the package's checker has read it.
#include <cstddef>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "tavrin/common/error.hpp"

namespace tavrin::service::page::training {

// The longest recipe kept: 64 KiB as sent, white space included.
inline constexpr std::size_t kRecipeMost = 65'536;
inline constexpr std::string_view kWorkerCouldNotRead = "the worker could not read it";

// <data>/training/recipes: the person's own recipes.
std::filesystem::path recipes_folder(const std::filesystem::path& data_dir);

// {"file", "own", "text"} of each file of `folder` whose name ends in ".toml" (exactly: "d.TOML"
// is not one), sorted by name byte for byte; a name or a file that is not UTF-8 text, or a file
// that cannot be read, is left out, and a folder that cannot be listed gives none.
nlohmann::ordered_json list_recipe_files(const std::filesystem::path& folder, bool own);

// A "key = value" line of a recipe's text as the node reads it, line by line with no TOML reader:
// the "[...]" line of the section it stands in (empty before the first), and its key and value,
// each trimmed of white space (the value keeps any comment and quotes).
struct RecipeLine {
  std::string_view section;
  std::string_view key;
  std::string_view value;
};
// Each such line of `recipe`, in order, until `each` returns false.
void for_each_recipe_line(std::string_view recipe,
                          const std::function<bool(const RecipeLine&)>& each);
// The value without the double quotes at its ends.
std::string_view without_quotes(std::string_view value);

// A recipe that the checker took: the kept file's name and the checker's "id" and "version" as it
// gave them (null when it gave none).
struct KeptRecipe {
  std::string file;
  nlohmann::ordered_json id;
  nlohmann::ordered_json version;
};

// Writes `text` to a temporary file of this check's own in the recipes folder, has the package's
// checker read it, and keeps it as "<id>-<version>.toml" when the checker answers "ok": true.
// Refusals: Unavailable without the package, Io or Failed when a file cannot be written or moved,
// Invalid with the checker's "error" (or `kWorkerCouldNotRead`) when it refuses the recipe, answers
// nothing usable, or gives an id that is not a plain file name. Nothing is kept of a refused
// recipe. Blocks for the checker's whole run.
Result<KeptRecipe> keep_recipe(const std::filesystem::path& data_dir, std::string_view text);

}  // namespace tavrin::service::page::training

#pragma once
// The built-in catalogue of models that the node knows how to fetch from a model hub.
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <utility>

namespace tavrin::models {

struct CatalogQuant {
  std::string_view name;
  std::uint64_t bytes;
  std::uint32_t parts;
};

struct CatalogEntry {
  std::string_view name;
  std::string_view repo;
  std::string_view file_stem;
  std::string_view license;
  std::span<const CatalogQuant> quants;
  double total_params_b;
  double active_params_b;
};

std::span<const CatalogEntry> builtin_catalog();

// The one row that a text names: by repo or name exactly (ASCII case ignored), else the only row
// whose repo or name contains it.
const CatalogEntry* find_catalog_entry(std::string_view text);
std::string catalog_file_name(const CatalogEntry& entry, const CatalogQuant& quant);
// The repo and the one file to fetch for a model and a quantization, or why not.
std::expected<std::pair<std::string, std::string>, std::string> find_catalog_model(
    std::string_view text, std::string_view quant);

}  // namespace tavrin::models

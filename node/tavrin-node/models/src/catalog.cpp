/*
 * Holds a fixed table of seven models with the quantizations each one comes in, and turns the text
 * a caller gives into a repository and a file name. The full path is find_catalog_model:
 * find_catalog_entry picks the one row that the text means, the quantization is looked up within
 * that row, and catalog_file_name builds the name. The tables are constants that nothing here
 * changes, so pointers into them stay valid while the program runs and lookups need no lock.
 */
#include "tavrin/models/catalog.hpp"

#include <array>
#include <fmt/format.h>

namespace tavrin::models {
namespace {

// In these tables the last number of a row is the count of files that the quantization is split
// into; find_catalog_model refuses a row where it is above 1. The name is compared without regard
// to case, but goes into the file name exactly as written here, so its spelling must be that of
// the hub's file.
constexpr std::array<CatalogQuant, 7> kGranite{{{"Q2_K", 1241368128, 1},
                                                {"Q3_K_M", 1611187776, 1},
                                                {"Q4_0", 1891747392, 1},
                                                {"Q4_K_M", 2016888384, 1},
                                                {"Q5_K_M", 2355054144, 1},
                                                {"Q6_K", 2714355264, 1},
                                                {"Q8_0", 3512781440, 1}}};
constexpr std::array<CatalogQuant, 6> kQwenCoder{{{"UD-TQ1_0", 8005213344, 1},
                                                  {"UD-IQ1_S", 8914328736, 1},
                                                  {"UD-Q2_K_XL", 11788590240, 1},
                                                  {"UD-Q4_K_XL", 17665334432, 1},
                                                  {"Q4_K_M", 18556689568, 1},
                                                  {"Q8_0", 32483935392, 1}}};
constexpr std::array<CatalogQuant, 6> kQwen30{{{"UD-TQ1_0", 8094142880, 1},
                                               {"UD-IQ1_S", 9045725600, 1},
                                               {"UD-Q2_K_XL", 11787538848, 1},
                                               {"UD-Q4_K_XL", 17690497440, 1},
                                               {"Q4_K_M", 18556686752, 1},
                                               {"Q8_0", 32483932576, 1}}};
constexpr std::array<CatalogQuant, 6> kGlm{{{"UD-TQ1_0", 8331004256, 1},
                                            {"UD-IQ1_S", 9247983968, 1},
                                            {"UD-Q2_K_XL", 11888759136, 1},
                                            {"UD-Q4_K_XL", 17520169312, 1},
                                            {"Q4_K_M", 18312339808, 1},
                                            {"Q8_0", 31842799968, 1}}};
// Each row here has more than one file, so find_catalog_model refuses this model whichever
// quantization is asked for.
constexpr std::array<CatalogQuant, 4> kQwen235{{{"UD-Q2_K_XL", 88767695488, 2},
                                                {"UD-Q4_K_XL", 134329371392, 3},
                                                {"Q4_K_M", 142154074880, 3},
                                                {"Q8_0", 249940106336, 6}}};
constexpr std::array<CatalogQuant, 6> kDeepSeek{{{"UD-TQ1_0", 170499768256, 1},
                                                 {"UD-IQ1_S", 192314343808, 4},
                                                 {"UD-Q2_K_XL", 255725077088, 6},
                                                 {"UD-Q4_K_XL", 386913043296, 8},
                                                 {"Q4_K_M", 405398012928, 9},
                                                 {"Q8_0", 713286520224, 15}}};
constexpr std::array<CatalogQuant, 6> kKimi{{{"UD-TQ1_0", 248609739776, 6},
                                             {"UD-IQ1_S", 281904124992, 6},
                                             {"UD-Q2_K_XL", 383572153632, 8},
                                             {"UD-Q4_K_XL", 588117530560, 13},
                                             {"Q4_K_M", 621245224864, 13},
                                             {"Q8_0", 1091053886240, 23}}};

// The granite row's files, named "granite-3.1-3b-a800m-instruct-{quant}.gguf", are those of
// bartowski's repository of this model.
const std::array<CatalogEntry, 7> kCatalog{{
    {"Granite 3.1 3B-A800M Instruct", "bartowski/granite-3.1-3b-a800m-instruct-GGUF",
     "granite-3.1-3b-a800m-instruct", "Apache-2.0", kGranite, 3.3, 0.8},
    {"Qwen3 Coder 30B-A3B Instruct", "unsloth/Qwen3-Coder-30B-A3B-Instruct-GGUF",
     "Qwen3-Coder-30B-A3B-Instruct", "Apache-2.0", kQwenCoder, 30.5, 3.3},
    {"Qwen3 30B-A3B Instruct 2507", "unsloth/Qwen3-30B-A3B-Instruct-2507-GGUF",
     "Qwen3-30B-A3B-Instruct-2507", "Apache-2.0", kQwen30, 30.5, 3.3},
    {"GLM-4.7 Flash", "unsloth/GLM-4.7-Flash-GGUF", "GLM-4.7-Flash", "MIT", kGlm, 30, 3},
    {"Qwen3 235B-A22B Instruct 2507", "unsloth/Qwen3-235B-A22B-Instruct-2507-GGUF",
     "Qwen3-235B-A22B-Instruct-2507", "Apache-2.0", kQwen235, 235, 22},
    {"DeepSeek V3.1", "unsloth/DeepSeek-V3.1-GGUF", "DeepSeek-V3.1", "MIT", kDeepSeek, 671, 37},
    {"Kimi K2 Instruct 0905", "unsloth/Kimi-K2-Instruct-0905-GGUF", "Kimi-K2-Instruct-0905",
     "Modified MIT", kKimi, 1000, 32},
}};

// Changes only A to Z and leaves other bytes alone, so the result does not depend on the locale.
std::string lower(std::string_view s) {
  std::string out(s);
  for (auto& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

}  // namespace

std::span<const CatalogEntry> builtin_catalog() { return kCatalog; }

// Two passes: a whole repository or display name wins at once, and only then does a part of one
// count, if it occurs in a single row. "kimi" finds its row, while "30b-a3b" occurs in three of
// the strings but in two rows and gives null. The pointer leads into kCatalog, so the caller does
// not own it.
const CatalogEntry* find_catalog_entry(std::string_view text) {
  std::string t = lower(text);
  for (const auto& e : kCatalog)
    if (lower(e.repo) == t || lower(e.name) == t) return &e;
  const CatalogEntry* found = nullptr;
  for (const auto& e : kCatalog) {
    // Empty text is found at position 0 of every string, so it matches all the rows and ends as
    // null below.
    if (lower(e.repo).find(t) == std::string::npos && lower(e.name).find(t) == std::string::npos)
      continue;
    // A second matching row makes the text ambiguous; null is returned rather than the first row,
    // so that no model is picked by its place in the table.
    if (found) return nullptr;
    found = &e;
  }
  return found;
}

// The granite row with Q4_K_M gives "granite-3.1-3b-a800m-instruct-Q4_K_M.gguf". The count of
// parts plays no role here, so the caller has to rule out split quantizations first.
std::string catalog_file_name(const CatalogEntry& entry, const CatalogQuant& quant) {
  return fmt::format("{}-{}.gguf", entry.file_stem, quant.name);
}

// On success the pair is the repository, then the file name. The error is a finished sentence for
// the user, one for each of the three refusals: no single model, no such quantization, more than
// one file.
std::expected<std::pair<std::string, std::string>, std::string> find_catalog_model(
    std::string_view text, std::string_view quant) {
  const CatalogEntry* e = find_catalog_entry(text);
  if (!e) return std::unexpected(fmt::format("{} names no one model of the catalog", text));
  const CatalogQuant* q = nullptr;
  // The whole name must match, apart from case: "q4_k_m" finds Q4_K_M, "q4" finds nothing.
  for (const auto& c : e->quants)
    if (lower(c.name) == lower(quant)) {
      q = &c;
      break;
    }
  if (!q) {
    // The refusal lists what the row does offer, in table order, so that the user can choose
    // without a second request.
    std::string names;
    for (const auto& c : e->quants) names += (names.empty() ? "" : ", ") + std::string(c.name);
    return std::unexpected(fmt::format("{} has no {}: {}", e->name, quant, names));
  }
  if (q->parts > 1)
    return std::unexpected(
        fmt::format("{} {} comes in {} files and the store takes one: download them, join them "
                    "with llama-gguf-split --merge, "
                    "then add the file",
                    e->name, q->name, q->parts));
  return std::pair{std::string(e->repo), catalog_file_name(*e, *q)};
}

}  // namespace tavrin::models

#pragma once
// The three small files of the data directory that shape the model-serving API: further names
// for models ("model-names.json"), the API's features ("api-features.json") and each model's style
// ("model-styles.json"). Each is read through a cache for the whole process and written whole.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "tavrin/common/json_io.hpp"

namespace tavrin::models {

enum class Unknown { Main = 0, Refuse = 1 };

struct Name {
  std::string name;
  std::string model;
  friend bool operator==(const Name&, const Name&) = default;
};

struct ModelNames {
  std::vector<Name> names;
  Unknown unknown = Unknown::Main;
  friend bool operator==(const ModelNames&, const ModelNames&) = default;
};

struct Features {
  bool stream = true;
  bool tools = true;
  bool json = true;
  bool embeddings = true;
  std::uint32_t request_mb = 8;
  friend bool operator==(const Features&, const Features&) = default;
};

struct Style {
  std::optional<float> temperature{};
  std::optional<std::uint32_t> max_tokens{};
  std::vector<std::string> stop{};
  std::string instruction{};
  friend bool operator==(const Style&, const Style&) = default;
};

using StyleMap = std::map<std::string, Style>;  // ordered by the names' bytes

struct OneStyle {
  std::string model;
  std::optional<Style> style;
};

inline constexpr std::uint32_t kRequestMbMost = 64;
inline constexpr std::string_view kBadNamesBody =
    "give the names, each with its model, and what an unknown name gets";
inline constexpr std::string_view kBadFeaturesBody = "give what the API offers";
inline constexpr std::string_view kBadStyleBody = "give the model and its style";

// The checks; each gives the message of the first rule broken.
std::optional<std::string> check_names(const ModelNames& names);
std::optional<std::string> check_style(const Style& style);
std::optional<std::string> check_features(const Features& features);

// Strict readers of the JSON texts, by the rules of the node's records: each record is an object
// (unknown keys skipped) or the array of its values in key order; a key twice, too many values, a
// value of the wrong type or range, or text after the value refuses the whole text, with the
// reader's description ("invalid type: string \"cold\", expected struct Style at line 1 column 6").
// The styles file is an object of styles by model name, where a name given twice keeps the later.
Result<ModelNames> parse_model_names(std::string_view text);
Result<Features> parse_features(std::string_view text);
Result<Style> parse_style(std::string_view text);
Result<StyleMap> parse_style_map(std::string_view text);
Result<OneStyle> parse_one_style(std::string_view text);

// The records' JSON forms of the node's records (json_io.hpp); the files and the routes' answers
// are written by the to_json writers below.
void write_json(json::Writer& w, const Name& v);
Result<void> read_json(json::Reader& r, Name& v);
void write_json(json::Writer& w, const ModelNames& v);
Result<void> read_json(json::Reader& r, ModelNames& v);
void write_json(json::Writer& w, const Features& v);
Result<void> read_json(json::Reader& r, Features& v);
void write_json(json::Writer& w, const Style& v);
Result<void> read_json(json::Reader& r, Style& v);
void write_json(json::Writer& w, const OneStyle& v);
Result<void> read_json(json::Reader& r, OneStyle& v);

nlohmann::ordered_json to_json(const ModelNames& names);
nlohmann::ordered_json to_json(const Features& features);
nlohmann::ordered_json to_json(const Style& style);
nlohmann::ordered_json to_json(const StyleMap& styles);

// Loads through the process-wide caches; a missing, unreadable or refused file gives its default.
ModelNames load_model_names(const std::filesystem::path& data_dir);
Features load_api_features(const std::filesystem::path& data_dir);
StyleMap load_model_styles(const std::filesystem::path& data_dir);
// The style stored under the name when ASCII case is ignored, else the empty style.
Style style_for_model(const std::filesystem::path& data_dir, std::string_view model);
bool names_kept(const std::filesystem::path& data_dir);

// Writes the names file whole and puts what it wrote into the cache; the error is the system's.
std::expected<void, std::string> save_model_names(const std::filesystem::path& data_dir,
                                                  const ModelNames& names);

// The changes behind the PUT routes: status 400 with the refusal, or 500 with the system's text.
struct PutError {
  int status = 400;
  std::string message;
};
std::expected<ModelNames, PutError> put_model_names(const std::filesystem::path& data_dir,
                                                    ModelNames names);
std::expected<Features, PutError> put_api_features(const std::filesystem::path& data_dir,
                                                   const Features& features);
std::expected<StyleMap, PutError> put_model_style(const std::filesystem::path& data_dir,
                                                  const OneStyle& change);

// White space of Unicode (White_Space) trimmed from both ends of UTF-8 text.
std::string trim_white_space(std::string_view text);

}  // namespace tavrin::models

/*
 * Keeps three settings of a data directory, each in its own JSON file: the names that stand for
 * models, the API's features and the models' styles. A change is checked, written to disk and only
 * then put into an in-memory cache, while a load reads the file once and then answers from that
 * cache. Parsing goes through the record tables and writing to disk through the to_json functions,
 * so the keys of both must agree. Each cache has a lock for its value and another that puts
 * changes in sequence; the second is taken first.
 */
#include "tavrin/models/model_names.hpp"

#include <cmath>
#include <fmt/format.h>
#include <limits>
#include <mutex>
#include <set>

#include "tavrin/common/files.hpp"
#include "tavrin/common/json_record.hpp"

namespace tavrin::models {
namespace fs = std::filesystem;
using ordered = nlohmann::ordered_json;

// ---- the records, read by the strict rules of the node's records: an object by key (unknown
// keys skipped, none twice) or the array of the values in key order

namespace {
using json::Need;

// "main" or "refuse", bare or as the one key of an object whose value is null.
constexpr json::KindName kUnknowns[] = {{"main"}, {"refuse"}};
constexpr auto kUnknownTexts = json::TaggedTexts::described("enum Unknown");
// The index of the matched text is cast straight to the enum, and write_unknown uses the enum as
// an index, so kUnknowns must stay in the order of the enum's values.
Result<void> read_unknown(json::Reader& r, Unknown& v) {
  auto i = json::read_tagged(r, kUnknownTexts, kUnknowns,
                             [](std::size_t) -> Result<void> { return {}; });
  if (!i) return std::unexpected(std::move(i.error()));
  v = static_cast<Unknown>(*i);
  return {};
}
void write_unknown(json::Writer& w, const Unknown& v) {
  json::write_kind(w, kUnknowns[static_cast<std::size_t>(v)].name);
}

// Any JSON number, held as a 32-bit float (beyond its range, as the infinity of that sign); null
// counts as absent.
Result<void> read_f32(json::Reader& r, std::optional<float>& v) {
  if (r.at_null()) {
    r.advance();
    v.reset();
    return {};
  }
  auto d = r.f64();
  if (!d) return std::unexpected(std::move(d.error()));
  // Converting a double beyond the float's range is undefined in C++, so it is caught before the
  // cast. 1e39 becomes infinity, which check_style then refuses as above 2.
  constexpr double most = std::numeric_limits<float>::max();
  v = *d > most    ? std::numeric_limits<float>::infinity()
      : *d < -most ? -std::numeric_limits<float>::infinity()
                   : static_cast<float>(*d);
  return {};
}
// With the float's own shortest digits (0.7, not 0.699999988079071).
double shortest(float v) { return std::stod(fmt::format("{}", v)); }
void write_f32(json::Writer& w, const std::optional<float>& v) {
  if (v)
    w.f64(shortest(*v));
  else
    w.null();
}

// The order of the fields in these tables is also the order of the array form, so moving a field
// changes what a stored array means.
constexpr auto kName = json::record("struct Name", json::field<&Name::name>("name"),
                                    json::field<&Name::model>("model"));
constexpr auto kModelNames = json::record(
    "struct ModelNames", json::field<&ModelNames::names>("names", Need::Default),
    json::field<&ModelNames::unknown, read_unknown, write_unknown>("unknown", Need::Default));
constexpr auto kFeatures =
    json::record("struct Features", json::field<&Features::stream>("stream", Need::Default),
                 json::field<&Features::tools>("tools", Need::Default),
                 json::field<&Features::json>("json", Need::Default),
                 json::field<&Features::embeddings>("embeddings", Need::Default),
                 json::field<&Features::request_mb>("request_mb", Need::Default));
constexpr auto kStyle = json::record(
    "struct Style",
    json::field<&Style::temperature, read_f32, write_f32>("temperature", Need::Default),
    json::field<&Style::max_tokens>("max_tokens", Need::Default),
    json::field<&Style::stop>("stop", Need::Default),
    json::field<&Style::instruction>("instruction", Need::Default));
// Its array form holds both values; the style may be null.
constexpr auto kOneStyle = json::record("struct OneStyle", json::field<&OneStyle::model>("model"),
                                        json::field<&OneStyle::style>("style", Need::Optional));
}  // namespace

TAVRIN_JSON_BY_TABLE(Name, kName)
TAVRIN_JSON_BY_TABLE(ModelNames, kModelNames)
TAVRIN_JSON_BY_TABLE(Features, kFeatures)
TAVRIN_JSON_BY_TABLE(Style, kStyle)
TAVRIN_JSON_BY_TABLE(OneStyle, kOneStyle)

namespace {

// The byte limits are compared with std::string sizes, so a letter that takes two bytes in UTF-8
// counts as two.
constexpr std::size_t kMaxNames = 200;
constexpr std::size_t kMaxModelBytes = 200;
constexpr std::size_t kMaxStops = 8;
constexpr std::size_t kMaxStopBytes = 64;
constexpr std::size_t kMaxInstruction = 8000;
// 16 << 20 is 16777216; load_cached hands it to read_text_file for each of the three files.
constexpr std::uint64_t kFileMax = 16u << 20;

// Takes an unsigned char because std::isalnum is undefined for negative values, which a plain char
// above 0x7F may have.
bool name_byte_ok(unsigned char c) {
  return std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == ':' || c == '/';
}

std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

bool iequals(std::string_view a, std::string_view b) { return ascii_lower(a) == ascii_lower(b); }

// The code points with Unicode's White_Space property. The zero width space U+200B is not one of
// them, so the range stops at U+200A.
bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

// Decodes the code point at i of valid UTF-8 and its length.
std::pair<char32_t, std::size_t> decode_at(std::string_view s, std::size_t i) {
  auto b = static_cast<unsigned char>(s[i]);
  // The lead byte tells the length, and the mask below keeps its payload bits. For E3 80 80 the
  // length is 3, the mask 0x0F leaves 3, and two shifts by 6 give U+3000.
  std::size_t n = b < 0x80 ? 1 : b >= 0xF0 ? 4 : b >= 0xE0 ? 3 : b >= 0xC0 ? 2 : 1;
  // A sequence cut off by the end of the text yields the replacement character with length 1, so
  // nothing is read past the end.
  if (i + n > s.size()) return {0xFFFD, 1};
  char32_t c = n == 1 ? b : b & (0xFF >> (n + 1));
  for (std::size_t k = 1; k < n; ++k) c = (c << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
  return {c, n};
}

// Holds the value of one data directory at a time; dir is empty until the first load or write, and
// a load for another directory replaces both.
template <class T>
struct Cache {
  std::mutex mu;      // the cached value
  std::mutex writer;  // one change of the file at a time, from its load to its cache update
  std::optional<fs::path> dir;
  T value{};
};

// A local static is built at first use, and the language makes that initialization thread-safe.
Cache<ModelNames>& names_cache() {
  static Cache<ModelNames> c;
  return c;
}
Cache<Features>& features_cache() {
  static Cache<Features> c;
  return c;
}
Cache<StyleMap>& styles_cache() {
  static Cache<StyleMap> c;
  return c;
}

constexpr const char* kNamesFile = "model-names.json";
constexpr const char* kFeaturesFile = "api-features.json";
constexpr const char* kStylesFile = "model-styles.json";

// The lock is held across the read of the file, so that threads arriving together read it once. A
// file that cannot be read gives the default value, and that is cached as well: while the
// directory stays the same, later loads do not look at the disk.
template <class T, class Read>
T load_cached(Cache<T>& cache, const fs::path& data_dir, const char* file, Read read) {
  std::lock_guard lock(cache.mu);
  if (cache.dir && *cache.dir == data_dir) return cache.value;
  T value{};
  if (auto text = read_text_file(data_dir / file, kFileMax)) value = read(*text);
  cache.dir = data_dir;
  cache.value = value;
  return value;
}

template <class T>
std::expected<void, std::string> write_cached(Cache<T>& cache, const fs::path& data_dir,
                                              const char* file, const T& value) {
  std::error_code ec;
  fs::create_directories(data_dir, ec);
  if (ec) return std::unexpected(ec.message());
  // The file comes before the cache: if the write fails, the cache still holds the old value, and
  // loads never return a change that was not stored. The value's lock is taken only afterwards, so
  // readers do not wait for the disk.
  if (auto w = write_file_atomic(data_dir / file, to_json(value).dump(2)); !w)
    return std::unexpected(w.error().message);
  std::lock_guard lock(cache.mu);
  cache.dir = data_dir;
  cache.value = value;
  return {};
}

}  // namespace

// Works on whole code points from both ends. Text of nothing but white space is used up by the
// first loop and comes back empty.
std::string trim_white_space(std::string_view text) {
  std::size_t a = 0, z = text.size();
  while (a < z) {
    auto [c, n] = decode_at(text, a);
    if (!is_white_space(c)) break;
    a += n;
  }
  while (z > a) {
    // Steps back over continuation bytes (10xxxxxx) to the lead byte of the last code point.
    std::size_t i = z - 1;
    while (i > a && (static_cast<unsigned char>(text[i]) & 0xC0) == 0x80) --i;
    auto [c, n] = decode_at(text, i);
    // The code point must end exactly at z; if it does not, the bytes are no proper sequence and
    // trimming stops there.
    if (!is_white_space(c) || i + n != z) break;
    z = i;
  }
  return std::string(text.substr(a, z - a));
}

// Returns the first refusal as text for the user, or nothing when the list is good. An empty list
// is good.
std::optional<std::string> check_names(const ModelNames& names) {
  if (names.names.size() > kMaxNames) return fmt::format("at most {} names", kMaxNames);
  std::set<std::string> seen;
  for (const auto& e : names.names) {
    bool ok = !e.name.empty() && e.name.size() <= 64;
    for (unsigned char c : e.name) ok = ok && name_byte_ok(c);
    if (!ok)
      return fmt::format("«{}» is not a name: 1 to 64 letters, digits and . _ - : /", e.name);
    if (trim_white_space(e.model).empty() || e.model.size() > kMaxModelBytes)
      return fmt::format("«{}» stands for no model", e.name);
    // Names are compared without regard to case, so "Chat" and "chat" cannot both be in the list.
    if (!seen.insert(ascii_lower(trim_white_space(e.name))).second)
      return fmt::format("«{}» is given twice", e.name);
  }
  return std::nullopt;
}

std::optional<std::string> check_style(const Style& s) {
  // Written as a negated range so that NaN, for which every comparison is false, is refused too.
  if (s.temperature && !(*s.temperature >= 0.0f && *s.temperature <= 2.0f))
    return "creativity is 0 to 2";
  if (s.max_tokens && *s.max_tokens == 0) return "an answer may be one token long at least";
  bool stops_ok = s.stop.size() <= kMaxStops;
  for (const auto& w : s.stop) stops_ok = stops_ok && !w.empty() && w.size() <= kMaxStopBytes;
  if (!stops_ok) return fmt::format("at most {} stop words, each 1 to 64 characters", kMaxStops);
  if (s.instruction.size() > kMaxInstruction)
    return fmt::format("the standing instruction is at most {} characters", kMaxInstruction);
  return std::nullopt;
}

std::optional<std::string> check_features(const Features& f) {
  if (f.request_mb < 1 || f.request_mb > kRequestMbMost)
    return fmt::format("a request may be 1 to {} MB", kRequestMbMost);
  return std::nullopt;
}

Result<ModelNames> parse_model_names(std::string_view text) {
  return json::from_json<ModelNames>(text);
}
Result<Features> parse_features(std::string_view text) { return json::from_json<Features>(text); }
Result<Style> parse_style(std::string_view text) { return json::from_json<Style>(text); }
Result<StyleMap> parse_style_map(std::string_view text) { return json::from_json<StyleMap>(text); }
Result<OneStyle> parse_one_style(std::string_view text) { return json::from_json<OneStyle>(text); }

// write_cached stores this form and parse_model_names reads it back, so a key changed here has to
// change in kModelNames too.
ordered to_json(const ModelNames& names) {
  ordered list = ordered::array();
  for (const auto& n : names.names) list.push_back(ordered{{"name", n.name}, {"model", n.model}});
  return ordered{{"names", list}, {"unknown", names.unknown == Unknown::Main ? "main" : "refuse"}};
}

ordered to_json(const Features& f) {
  return ordered{{"stream", f.stream},
                 {"tools", f.tools},
                 {"json", f.json},
                 {"embeddings", f.embeddings},
                 {"request_mb", f.request_mb}};
}

ordered to_json(const Style& s) {
  ordered out = ordered::object();
  // An absent value is written as null, which read_f32 reads back as absent.
  out["temperature"] = s.temperature ? ordered(shortest(*s.temperature)) : ordered(nullptr);
  out["max_tokens"] = s.max_tokens ? ordered(*s.max_tokens) : ordered(nullptr);
  out["stop"] = s.stop;
  out["instruction"] = s.instruction;
  return out;
}

ordered to_json(const StyleMap& styles) {
  ordered out = ordered::object();
  for (const auto& [name, style] : styles) out[name] = to_json(style);
  return out;
}

ModelNames load_model_names(const fs::path& data_dir) {
  return load_cached(names_cache(), data_dir, kNamesFile, [](const std::string& text) {
    auto n = parse_model_names(text);
    // All or nothing: a single refused name drops the whole list in favour of the default.
    return n && !check_names(*n) ? *n : ModelNames{};
  });
}

Features load_api_features(const fs::path& data_dir) {
  return load_cached(features_cache(), data_dir, kFeaturesFile, [](const std::string& text) {
    auto f = parse_features(text);
    return f && !check_features(*f) ? *f : Features{};
  });
}

StyleMap load_model_styles(const fs::path& data_dir) {
  return load_cached(styles_cache(), data_dir, kStylesFile, [](const std::string& text) {
    auto m = parse_style_map(text);
    if (!m) return StyleMap{};
    // Unlike the names, a bad style is dropped alone and the others stay. The next put_model_style
    // starts from this reduced map, so the dropped entry then leaves the file as well.
    std::erase_if(*m, [](const auto& kv) { return check_style(kv.second).has_value(); });
    return *m;
  });
}

// Goes through the map instead of looking up the key, because the match ignores case. A model
// without an entry gets a default Style, not an error.
Style style_for_model(const fs::path& data_dir, std::string_view model) {
  for (const auto& [name, style] : load_model_styles(data_dir))
    if (iequals(name, model)) return style;
  return Style{};
}

// Asks the disk, not the cache: it is true even for a file whose content load_model_names turns
// down, and false when the check itself fails.
bool names_kept(const fs::path& data_dir) {
  std::error_code ec;
  return fs::is_regular_file(data_dir / kNamesFile, ec);
}

// Checks nothing and does not take the writer lock; put_model_names does both before it calls
// this. Locking here as well would hang that call, since std::mutex is not recursive.
std::expected<void, std::string> save_model_names(const fs::path& data_dir,
                                                  const ModelNames& names) {
  return write_cached(names_cache(), data_dir, kNamesFile, names);
}

// Trimming comes before the check, so " chat " is accepted and kept as "chat", while a space
// inside a name is still refused. The trimmed list is what is stored and returned. Status 400
// means refused input, 500 a failed write.
std::expected<ModelNames, PutError> put_model_names(const fs::path& data_dir, ModelNames names) {
  for (auto& n : names.names) {
    n.name = trim_white_space(n.name);
    n.model = trim_white_space(n.model);
  }
  if (auto refusal = check_names(names)) return std::unexpected(PutError{400, *refusal});
  std::lock_guard lock(names_cache().writer);
  if (auto w = save_model_names(data_dir, names); !w)
    return std::unexpected(PutError{500, w.error()});
  return names;
}

std::expected<Features, PutError> put_api_features(const fs::path& data_dir,
                                                   const Features& features) {
  if (auto refusal = check_features(features)) return std::unexpected(PutError{400, *refusal});
  std::lock_guard lock(features_cache().writer);
  if (auto w = write_cached(features_cache(), data_dir, kFeaturesFile, features); !w)
    return std::unexpected(PutError{500, w.error()});
  return features;
}

// Changes one model's entry and returns the whole map. A change without a style removes the entry,
// and removing one that does not exist still succeeds.
std::expected<StyleMap, PutError> put_model_style(const fs::path& data_dir,
                                                  const OneStyle& change) {
  std::string model = trim_white_space(change.model);
  if (model.empty() || model.size() > kMaxModelBytes)
    return std::unexpected(PutError{400, "name the model"});
  if (change.style)
    if (auto refusal = check_style(*change.style)) return std::unexpected(PutError{400, *refusal});
  // Load, change, write and cache under one lock, so that two changes never lose each other.
  std::lock_guard lock(styles_cache().writer);
  StyleMap styles = load_model_styles(data_dir);
  // Removes each spelling of the name before the new one goes in: a style for "GLM" followed by
  // one for "glm" leaves only "glm". Without this step style_for_model could find the older entry
  // first.
  std::erase_if(styles, [&](const auto& kv) { return iequals(kv.first, model); });
  if (change.style) styles[model] = *change.style;
  if (auto w = write_cached(styles_cache(), data_dir, kStylesFile, styles); !w)
    return std::unexpected(PutError{500, w.error()});
  return styles;
}

}  // namespace tavrin::models

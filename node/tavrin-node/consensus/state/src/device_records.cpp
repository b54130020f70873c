// The records the node keeps in its data directory, as tables, and the files that hold them.
#include "tavrin/consensus/state/device_records.hpp"

#include <algorithm>
#include <system_error>

#include "tavrin/common/files.hpp"
#include "tavrin/common/json_record.hpp"

namespace tavrin::consensus::state::device {

using json::Need;
using json::read_json;
using json::Reader;
using json::write_json;
using json::Writer;

namespace {
// 64 MiB. Loading and the check before saving use the same limit, so both judge a file's
// readability alike.
constexpr std::uint64_t kMaxFileBytes = 64ull << 20;
}

namespace {
constexpr Need D = Need::Default;
using json::field;
using json::record;

// The quoted names are the keys in the stored text. A member can be renamed freely, but changing
// its string changes the file format.
constexpr auto kTally =
    record("struct Tally", field<&Tally::requests>("requests"), field<&Tally::errors>("errors"),
           field<&Tally::tokens_in>("tokens_in"), field<&Tally::tokens_out>("tokens_out"));
constexpr auto kBook =
    record("struct Book", field<&Book::days>("days"), field<&Book::last_at>("last_at"),
           field<&Book::last_seen>("last_seen"));
// The record's label is a string of its own and need not match the C++ type, as here with "struct
// Rule" for WatchRule.
constexpr auto kWatchRule =
    record("struct Rule", field<&WatchRule::id>("id"), field<&WatchRule::measure>("measure"),
           field<&WatchRule::when>("when"), field<&WatchRule::value>("value"),
           field<&WatchRule::minutes>("minutes"), field<&WatchRule::on>("on"));
constexpr auto kGate =
    record("struct Gate", field<&Gate::set>("set", D), field<&Gate::rule>("rule", D),
           field<&Gate::hundredths>("hundredths", D));
// Every field of this table is marked D, unlike those of Tally, Book and WatchRule. A new field
// without the mark would be the first that is treated differently.
constexpr auto kProject =
    record("struct Project", field<&Project::id>("id", D), field<&Project::name>("name", D),
           field<&Project::kind>("kind", D), field<&Project::base>("base", D),
           field<&Project::aim>("aim", D), field<&Project::data>("data", D),
           field<&Project::knowledge>("knowledge", D), field<&Project::step>("step", D),
           field<&Project::archived>("archived", D), field<&Project::createdMs>("createdMs", D),
           field<&Project::changedMs>("changedMs", D), field<&Project::gate>("gate", D));
constexpr auto kResume = record("struct Resume", field<&Resume::failed>("failed", D));
constexpr auto kAsked = record("struct Asked", field<&Asked::model>("model", D),
                               field<&Asked::run>("run", D), field<&Asked::text>("text", D));

// A kind of the model-names document is given by its bare name or with content of any shape.
constexpr json::KindName kNames[] = {{"main", json::Content::Optional},
                                     {"refuse", json::Content::Optional}};
constexpr auto kNameTexts = json::TaggedTexts::terse("enum Name");
}  // namespace

TAVRIN_JSON_BY_TABLE(Tally, kTally)
TAVRIN_JSON_BY_TABLE(Book, kBook)
TAVRIN_JSON_BY_TABLE(WatchRule, kWatchRule)
TAVRIN_JSON_BY_TABLE(Gate, kGate)
TAVRIN_JSON_BY_TABLE(Project, kProject)
TAVRIN_JSON_BY_TABLE(Resume, kResume)
TAVRIN_JSON_BY_TABLE(Asked, kAsked)

void write_json(Writer& w, const Name& v) {
  // The kind is used as an index into kNames, so the enumerators of Name::Kind must keep the order
  // of that array.
  std::string_view name = kNames[v.kind].name;
  if (!v.content) return json::write_kind(w, name);
  json::write_kind(w, name, [&] { w.value(*v.content); });
}
// Decodes into a local and assigns v only at the end, so a failed read leaves the caller's value
// as it was. The callback ignores the index because either kind may carry content of any shape.
Result<void> read_json(Reader& r, Name& v) {
  Name out;
  auto i = json::read_tagged(r, kNameTexts, kNames, [&](std::size_t) {
    return json::read_json(r, out.content.emplace());
  });
  if (!i) return std::unexpected(i.error());
  // The reverse of the lookup in write_json: the position in kNames becomes the enumerator.
  out.kind = static_cast<Name::Kind>(*i);
  v = std::move(out);
  return {};
}

// ---------------------------------------------------------------------------------------------
// Documents and files

Result<Book> parse_book(std::string_view text) { return json::from_json<Book>(text); }
std::string book_json(const Book& b) { return json::to_json(b); }

Result<std::vector<WatchRule>> parse_rules(std::string_view text) {
  return json::from_json<std::vector<WatchRule>>(text);
}
std::string rules_json(const std::vector<WatchRule>& rules) { return json::to_json(rules); }

// Alerts have no table. Each element is taken as generic JSON, so their shape is not checked here,
// only that the document is a list of well-formed values.
Result<std::vector<nlohmann::ordered_json>> parse_alerts(std::string_view text) {
  return json::read_document(text, [](Reader& r) -> Result<std::vector<nlohmann::ordered_json>> {
    std::vector<nlohmann::ordered_json> out;
    auto ok = json::read_seq(r, [&]() -> Result<void> {
      auto v = r.any();
      if (!v) return std::unexpected(v.error());
      out.push_back(std::move(*v));
      return {};
    });
    if (!ok) return std::unexpected(ok.error());
    return out;
  });
}
std::string alerts_json(const std::vector<nlohmann::ordered_json>& alerts) {
  Writer w;
  w.begin_array();
  for (auto& a : alerts) w.value(a);
  w.end_array();
  return w.take();
}

Result<Project> parse_project(std::string_view text) { return json::from_json<Project>(text); }
std::string project_json(const Project& p) {
  Writer w(true);
  write_json(w, p);
  return w.take();
}

namespace {
// Returns the parsed file, or an empty T when there is no file or it cannot be used. An unusable
// file is renamed first, for example "book.json" to "book.json.bad", so that its content survives
// the next save. A missing file leaves the report untouched; that is how a caller tells a first
// start from a damaged file.
template <class T, class Parse>
T load(const std::filesystem::path& path, Loaded* report, Parse&& parse) {
  std::error_code ec;
  if (!std::filesystem::exists(path, ec)) return T{};
  std::string why;
  auto text = read_text_file(path, kMaxFileBytes);
  if (text) {
    auto v = parse(*text);
    if (v) return std::move(*v);
    why = v.error().message;
  } else {
    why = text.error().message;
  }
  // Reached by both failures, reading and parsing, with the cause already in why.
  auto bad = path;
  bad += ".bad";
  std::filesystem::rename(path, bad, ec);
  // The report may be null. A failed rename is added to the cause and does not stop the load,
  // since save repeats the attempt before it writes.
  if (report)
    report->set_aside = ec ? why + " (and it could not be moved aside: " + ec.message() + ")" : why;
  return T{};
}
}  // namespace

Book load_book(const std::filesystem::path& path, Loaded* report) {
  return load<Book>(path, report, parse_book);
}
std::vector<WatchRule> load_rules(const std::filesystem::path& path, Loaded* report) {
  return load<std::vector<WatchRule>>(path, report, parse_rules);
}
std::vector<nlohmann::ordered_json> load_alerts(const std::filesystem::path& path, Loaded* report) {
  return load<std::vector<nlohmann::ordered_json>>(path, report, parse_alerts);
}

namespace {
// A file that could not be read is never replaced silently: if it is still there, it goes aside.
Result<void> save(const std::filesystem::path& path, const std::string& text,
                  Result<void> (*check)(const std::string&)) {
  std::error_code ec;
  if (std::filesystem::exists(path, ec)) {
    auto old = read_text_file(path, kMaxFileBytes);
    // The old content must both read and parse before it may be overwritten. This covers a file
    // that load could not move aside, as well as one damaged since it was loaded.
    if (!old || !check(*old)) {
      auto bad = path;
      bad += ".bad";
      std::filesystem::rename(path, bad, ec);
      // Giving up here, before the write, leaves the unreadable file in place instead of losing
      // it.
      if (ec)
        return fail("could not move the unreadable " + path.filename().string() + " aside (" +
                    ec.message() + ")");
    }
  }
  return write_file_atomic(path, text);
}
// Turns a parser into a plain yes-or-error check by dropping the parsed value. The parser is a
// template argument, so the lambdas below capture nothing and can convert to the function pointer
// that save takes.
template <auto Parse>
Result<void> parses(const std::string& text) {
  auto v = Parse(text);
  if (!v) return std::unexpected(v.error());
  return {};
}
}  // namespace

Result<void> save_book(const std::filesystem::path& path, const Book& b) {
  return save(path, book_json(b), [](const std::string& t) { return parses<parse_book>(t); });
}
Result<void> save_rules(const std::filesystem::path& path, const std::vector<WatchRule>& rules) {
  return save(path, rules_json(rules), [](const std::string& t) { return parses<parse_rules>(t); });
}
Result<void> save_alerts(const std::filesystem::path& path,
                         const std::vector<nlohmann::ordered_json>& alerts) {
  return save(path, alerts_json(alerts),
              [](const std::string& t) { return parses<parse_alerts>(t); });
}

// ---------------------------------------------------------------------------------------------
// Orders of job lists

namespace {
// Follows the keys through nested objects: the path "meta", "created" on {"meta":{"created":5}}
// gives 5. A missing key or a non-object on the way gives no value.
std::optional<std::int64_t> time_at(const nlohmann::json& v,
                                    std::initializer_list<const char*> path) {
  const nlohmann::json* cur = &v;
  for (auto step : path) {
    if (!cur->is_object()) return std::nullopt;
    auto it = cur->find(step);
    if (it == cur->end()) return std::nullopt;
    cur = &*it;
  }
  // The library stores signed and unsigned integers apart, so both are handled. Strings, fractions
  // and unsigned values above INT64_MAX count as no time.
  if (cur->is_number_integer() && !cur->is_number_unsigned()) return cur->get<std::int64_t>();
  if (cur->is_number_unsigned() &&
      cur->get<std::uint64_t>() <= static_cast<std::uint64_t>(INT64_MAX))
    return static_cast<std::int64_t>(cur->get<std::uint64_t>());
  return std::nullopt;
}
}  // namespace

// Newest first, with jobs that have no time at the end: times 5, none, 9 become 9, 5, none. The
// stable sort keeps the given order among equals.
void sort_batch_jobs(std::vector<nlohmann::json>& jobs) {
  if (jobs.size() < 2) return;
  std::stable_sort(jobs.begin(), jobs.end(), [](const nlohmann::json& a, const nlohmann::json& b) {
    auto ta = time_at(a, {"meta", "created"}), tb = time_at(b, {"meta", "created"});
    if (ta && tb) return *ta > *tb;
    // Two jobs without a time must compare as equal; returning true both ways round would break
    // the ordering that the sort relies on.
    return ta.has_value() && !tb.has_value();
  });
}

// Unlike sort_batch_jobs, a missing time counts as 0 here, so such a job ties with a real 0 and
// comes before negative times.
void sort_created_jobs(std::vector<nlohmann::json>& jobs, const char* key) {
  if (jobs.size() < 2) return;
  std::stable_sort(
      jobs.begin(), jobs.end(), [key](const nlohmann::json& a, const nlohmann::json& b) {
        return time_at(a, {"meta", key}).value_or(0) > time_at(b, {"meta", key}).value_or(0);
      });
}

// Newest first and runs without a start last. Ties go to the greater name: "a" and "b" both
// started at 7 give "b", "a". With distinct names no two runs are equal, so the order does not
// depend on the input.
void sort_runs(std::vector<std::pair<std::string, nlohmann::json>>& runs) {
  if (runs.size() < 2) return;
  std::sort(runs.begin(), runs.end(), [](const auto& a, const auto& b) {
    auto ta = time_at(a.second, {"started"}), tb = time_at(b.second, {"started"});
    if (ta.has_value() != tb.has_value()) return ta.has_value();
    if (ta && *ta != *tb) return *ta > *tb;
    return a.first > b.first;
  });
}

void keep_named(std::vector<nlohmann::json>& servers) {
  std::erase_if(servers, [](const nlohmann::json& j) {
    // The order of the tests matters: looking up a missing key with [] on a const value is
    // undefined, so contains must come first. An empty name is still a name and stays.
    return !j.is_object() || !j.contains("name") || j["name"].is_null();
  });
}

// Moves rows whose key is in the set behind the others, keeping the order within both groups: rows
// a, b, c with the set {b} become a, c, b. A row without a string key is looked up under the empty
// string.
void sort_review_rows(std::vector<nlohmann::json>& rows, const std::set<std::string>& keys) {
  if (rows.size() < 2) return;
  std::stable_partition(rows.begin(), rows.end(), [&](const nlohmann::json& row) {
    std::string key;
    if (row.is_object()) {
      auto it = row.find("key");
      if (it != row.end() && it->is_string()) key = it->get<std::string>();
    }
    return !keys.contains(key);
  });
}

}  // namespace tavrin::consensus::state::device

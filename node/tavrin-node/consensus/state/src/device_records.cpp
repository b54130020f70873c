#include "tavrin/consensus/device_records.hpp"

#include <algorithm>
#include <system_error>

#include "tavrin/common/files.hpp"

namespace tavrin::consensus::device {

using json::Need;
using json::Reader;
using json::Writer;
using json::read_json;
using json::write_json;

namespace {
constexpr std::uint64_t kMaxFileBytes = 64ull << 20;
}

void write_json(Writer& w, const Tally& v) {
  w.begin_object();
  w.key("requests"), w.u64(v.requests);
  w.key("errors"), w.u64(v.errors);
  w.key("tokens_in"), w.u64(v.tokens_in);
  w.key("tokens_out"), w.u64(v.tokens_out);
  w.end_object();
}
Result<void> read_json(Reader& r, Tally& v) {
  v = Tally{};
  return json::read_record(r, "struct Tally", {{"requests"}, {"errors"}, {"tokens_in"}, {"tokens_out"}},
                           [&](std::size_t i) {
                             std::uint64_t* f[] = {&v.requests, &v.errors, &v.tokens_in, &v.tokens_out};
                             return read_json(r, *f[i]);
                           });
}

void write_json(Writer& w, const Book& v) {
  w.begin_object();
  w.key("days"), write_json(w, v.days);
  w.key("last_at"), w.i64(v.last_at);
  w.key("last_seen"), write_json(w, v.last_seen);
  w.end_object();
}
Result<void> read_json(Reader& r, Book& v) {
  v = Book{};
  return json::read_record(r, "struct Book", {{"days"}, {"last_at"}, {"last_seen"}}, [&](std::size_t i) -> Result<void> {
    switch (i) {
      case 0: return read_json(r, v.days);
      case 1: return read_json(r, v.last_at);
      default: return read_json(r, v.last_seen);
    }
  });
}

void write_json(Writer& w, const WatchRule& v) {
  w.begin_object();
  w.key("id"), w.string(v.id);
  w.key("measure"), w.string(v.measure);
  w.key("when"), w.string(v.when);
  w.key("value"), w.f64(v.value);
  w.key("minutes"), w.u64(v.minutes);
  w.key("on"), w.boolean(v.on);
  w.end_object();
}
Result<void> read_json(Reader& r, WatchRule& v) {
  v = WatchRule{};
  return json::read_record(r, "struct Rule", {{"id"}, {"measure"}, {"when"}, {"value"}, {"minutes"}, {"on"}},
                           [&](std::size_t i) -> Result<void> {
                             switch (i) {
                               case 0: return read_json(r, v.id);
                               case 1: return read_json(r, v.measure);
                               case 2: return read_json(r, v.when);
                               case 3: return json::assign(r.f64(), v.value);
                               case 4: return read_json(r, v.minutes);
                               default: return read_json(r, v.on);
                             }
                           });
}

void write_json(Writer& w, const Gate& v) {
  w.begin_object();
  w.key("set"), w.string(v.set);
  w.key("rule"), w.string(v.rule);
  w.key("hundredths"), w.u64(v.hundredths);
  w.end_object();
}
Result<void> read_json(Reader& r, Gate& v) {
  v = Gate{};
  constexpr Need D = Need::Default;
  return json::read_record(r, "struct Gate", {{"set", D}, {"rule", D}, {"hundredths", D}},
                           [&](std::size_t i) -> Result<void> {
                             switch (i) {
                               case 0: return read_json(r, v.set);
                               case 1: return read_json(r, v.rule);
                               default: return read_json(r, v.hundredths);
                             }
                           });
}

void write_json(Writer& w, const Project& v) {
  w.begin_object();
  w.key("id"), w.string(v.id);
  w.key("name"), w.string(v.name);
  w.key("kind"), w.string(v.kind);
  w.key("base"), w.string(v.base);
  w.key("aim"), w.string(v.aim);
  w.key("data"), w.string(v.data);
  w.key("knowledge"), w.string(v.knowledge);
  w.key("step"), w.string(v.step);
  w.key("archived"), w.boolean(v.archived);
  w.key("createdMs"), w.i64(v.createdMs);
  w.key("changedMs"), w.i64(v.changedMs);
  w.key("gate"), write_json(w, v.gate);
  w.end_object();
}
Result<void> read_json(Reader& r, Project& v) {
  v = Project{};
  constexpr Need D = Need::Default;
  return json::read_record(r, "struct Project",
                           {{"id", D}, {"name", D}, {"kind", D}, {"base", D}, {"aim", D}, {"data", D},
                            {"knowledge", D}, {"step", D}, {"archived", D}, {"createdMs", D}, {"changedMs", D},
                            {"gate", D}},
                           [&](std::size_t i) -> Result<void> {
                             std::string* texts[] = {&v.id, &v.name, &v.kind, &v.base, &v.aim, &v.data, &v.knowledge, &v.step};
                             if (i < 8) return read_json(r, *texts[i]);
                             switch (i) {
                               case 8: return read_json(r, v.archived);
                               case 9: return read_json(r, v.createdMs);
                               case 10: return read_json(r, v.changedMs);
                               default: return read_json(r, v.gate);
                             }
                           });
}

void write_json(Writer& w, const Resume& v) {
  w.begin_object();
  w.key("failed"), w.boolean(v.failed);
  w.end_object();
}
Result<void> read_json(Reader& r, Resume& v) {
  v = Resume{};
  return json::read_record(r, "struct Resume", {{"failed", Need::Default}},
                           [&](std::size_t) { return read_json(r, v.failed); });
}

void write_json(Writer& w, const Asked& v) {
  w.begin_object();
  w.key("model"), write_json(w, v.model);
  w.key("run"), write_json(w, v.run);
  w.key("text"), write_json(w, v.text);
  w.end_object();
}
Result<void> read_json(Reader& r, Asked& v) {
  v = Asked{};
  constexpr Need D = Need::Default;
  return json::read_record(r, "struct Asked", {{"model", D}, {"run", D}, {"text", D}}, [&](std::size_t i) {
    return read_json(r, i == 0 ? v.model : i == 1 ? v.run : v.text);
  });
}

void write_json(Writer& w, const Name& v) {
  std::string_view name = v.kind == Name::main ? "main" : "refuse";
  if (!v.content) return w.string(name);
  w.begin_object();
  w.key(name);
  w.value(*v.content);
  w.end_object();
}
Result<void> read_json(Reader& r, Name& v) {
  static constexpr std::string_view kNames[] = {"main", "refuse"};
  auto pick = [&](const std::string& name) -> Result<Name::Kind> {
    if (name == "main") return Name::main;
    if (name == "refuse") return Name::refuse;
    return std::unexpected(r.error_at_last(json::unknown_variant(name, kNames)));
  };
  if (r.kind() == json::Tok::String) {
    auto s = r.string();
    auto k = pick(*s);
    if (!k) return std::unexpected(k.error());
    v = Name{*k, std::nullopt};
    return {};
  }
  if (r.kind() != json::Tok::BeginObject) return std::unexpected(r.error_at_peek("expected value"));
  if (auto b = r.begin_object("enum Name"); !b) return b;
  auto key = r.next_key();
  if (!key) return std::unexpected(key.error());
  if (!*key) return std::unexpected(r.error_at_last("expected value"));
  auto k = pick(**key);
  if (!k) return std::unexpected(k.error());
  auto content = r.any();
  if (!content) return std::unexpected(content.error());
  auto end = r.next_key();
  if (!end) return std::unexpected(end.error());
  if (*end) return std::unexpected(r.error_at_last("expected value"));
  v = Name{*k, std::move(*content)};
  return {};
}

// ---------------------------------------------------------------------------------------------
// Documents and files

Result<Book> parse_book(std::string_view text) { return json::from_json<Book>(text); }
std::string book_json(const Book& b) { return json::to_json(b); }

Result<std::vector<WatchRule>> parse_rules(std::string_view text) { return json::from_json<std::vector<WatchRule>>(text); }
std::string rules_json(const std::vector<WatchRule>& rules) { return json::to_json(rules); }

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
  auto bad = path;
  bad += ".bad";
  std::filesystem::rename(path, bad, ec);
  if (report)
    report->set_aside = ec ? why + " (and it could not be moved aside: " + ec.message() + ")" : why;
  return T{};
}
}  // namespace

Book load_book(const std::filesystem::path& path, Loaded* report) { return load<Book>(path, report, parse_book); }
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
    if (!old || !check(*old)) {
      auto bad = path;
      bad += ".bad";
      std::filesystem::rename(path, bad, ec);
      if (ec) return fail("could not move the unreadable " + path.filename().string() + " aside (" + ec.message() + ")");
    }
  }
  return write_file_atomic(path, text);
}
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
Result<void> save_alerts(const std::filesystem::path& path, const std::vector<nlohmann::ordered_json>& alerts) {
  return save(path, alerts_json(alerts), [](const std::string& t) { return parses<parse_alerts>(t); });
}

// ---------------------------------------------------------------------------------------------
// Orders of job lists

namespace {
std::optional<std::int64_t> time_at(const nlohmann::json& v, std::initializer_list<const char*> path) {
  const nlohmann::json* cur = &v;
  for (auto step : path) {
    if (!cur->is_object()) return std::nullopt;
    auto it = cur->find(step);
    if (it == cur->end()) return std::nullopt;
    cur = &*it;
  }
  if (cur->is_number_integer() && !cur->is_number_unsigned()) return cur->get<std::int64_t>();
  if (cur->is_number_unsigned() && cur->get<std::uint64_t>() <= static_cast<std::uint64_t>(INT64_MAX))
    return static_cast<std::int64_t>(cur->get<std::uint64_t>());
  return std::nullopt;
}
}  // namespace

void sort_batch_jobs(std::vector<nlohmann::json>& jobs) {
  std::erase_if(jobs, [](const nlohmann::json& j) { return !j.is_object() || !j.contains("meta") || j["meta"].is_null(); });
  if (jobs.size() < 2) return;
  std::stable_sort(jobs.begin(), jobs.end(), [](const nlohmann::json& a, const nlohmann::json& b) {
    auto ta = time_at(a, {"meta", "started"}), tb = time_at(b, {"meta", "started"});
    if (ta && tb) return *ta > *tb;
    return ta.has_value() && !tb.has_value();
  });
}

void sort_created_jobs(std::vector<nlohmann::json>& jobs) {
  if (jobs.size() < 2) return;
  std::stable_sort(jobs.begin(), jobs.end(), [](const nlohmann::json& a, const nlohmann::json& b) {
    return time_at(a, {"meta", "created"}).value_or(0) > time_at(b, {"meta", "created"}).value_or(0);
  });
}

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
  std::erase_if(servers, [](const nlohmann::json& j) { return !j.is_object() || !j.contains("name") || j["name"].is_null(); });
}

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

}  // namespace tavrin::consensus::device

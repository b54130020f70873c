#include "tavrin/consensus/records.hpp"

#include "debug_text.hpp"

namespace tavrin::consensus {

using json::Need;
using json::Reader;
using json::Writer;
using json::read_json;
using json::write_json;

std::int64_t day_of(std::int64_t unix_ms) {
  constexpr std::int64_t kDay = 86'400'000;
  std::int64_t d = unix_ms / kDay;
  if (unix_ms % kDay != 0 && unix_ms < 0) --d;
  return d;
}

// ---------------------------------------------------------------------------------------------
// Role

namespace {
constexpr std::string_view kRoles[] = {"Admin", "Developer", "User"};
}

std::string_view role_name(Role r) { return kRoles[static_cast<int>(r)]; }

void write_json(Writer& w, const Role& v) { w.string(role_name(v)); }

Result<void> read_json(Reader& r, Role& v) {
  bool object = r.kind() == json::Tok::BeginObject;
  std::string name;
  if (object) {
    if (auto b = r.begin_object("enum Role"); !b) return b;
    auto k = r.next_key();
    if (!k) return std::unexpected(k.error());
    if (!*k) return std::unexpected(r.error_at_last("invalid type: map, expected enum Role"));
    name = std::move(**k);
  } else if (r.kind() == json::Tok::String) {
    name = r.peek().s;
  } else {
    return std::unexpected(r.invalid_type("enum Role"));
  }
  std::size_t i = 0;
  while (i < 3 && kRoles[i] != name) ++i;
  if (i == 3) {
    if (!object) r.advance();
    return std::unexpected(r.error_at_last(json::unknown_variant(name, kRoles)));
  }
  v = static_cast<Role>(i);
  if (!object) {
    r.advance();
    return {};
  }
  if (auto n = r.null(); !n) return n;
  auto end = r.next_key();
  if (!end) return std::unexpected(end.error());
  if (*end) return std::unexpected(r.error_at_last("expected value"));
  return {};
}

// ---------------------------------------------------------------------------------------------
// Person, Policy, Account, Spent, Told

void write_json(Writer& w, const Person& v) {
  w.begin_object();
  w.key("role"), write_json(w, v.role);
  w.key("department"), w.string(v.department);
  w.key("reserve"), w.boolean(v.reserve);
  w.key("group"), w.string(v.group);
  w.end_object();
}

Result<void> read_json(Reader& r, Person& v) {
  v = Person{};
  return json::read_record(r, "struct Person",
                           {{"role"}, {"department", Need::Default}, {"reserve", Need::Default}, {"group", Need::Default}},
                           [&](std::size_t i) -> Result<void> {
                             switch (i) {
                               case 0: return read_json(r, v.role);
                               case 1: return read_json(r, v.department);
                               case 2: return read_json(r, v.reserve);
                               default: return read_json(r, v.group);
                             }
                           });
}

void write_json(Writer& w, const Policy& v) {
  w.begin_object();
  w.key("earn"), w.boolean(v.earn);
  w.key("daily"), w.u64(v.daily);
  w.key("departments"), write_json(w, v.departments);
  w.key("reserve_percent"), w.u64(v.reserve_percent);
  w.end_object();
}

Result<void> read_json(Reader& r, Policy& v) {
  v = Policy{};
  return json::read_record(r, "struct Policy",
                           {{"earn"}, {"daily"}, {"departments", Need::Default}, {"reserve_percent"}},
                           [&](std::size_t i) -> Result<void> {
                             switch (i) {
                               case 0: return read_json(r, v.earn);
                               case 1: return read_json(r, v.daily);
                               case 2: return read_json(r, v.departments);
                               default: return read_json(r, v.reserve_percent);
                             }
                           });
}

void write_json(Writer& w, const Account& v) {
  w.begin_object();
  w.key("spent_milli"), w.u64(v.spent_milli);
  w.key("given_milli"), w.u64(v.given_milli);
  w.key("day"), w.i64(v.day);
  w.key("spent_today_milli"), w.u64(v.spent_today_milli);
  w.key("beyond_milli"), w.u64(v.beyond_milli);
  w.end_object();
}

Result<void> read_json(Reader& r, Account& v) {
  v = Account{};
  return json::read_record(r, "struct Account",
                           {{"spent_milli"}, {"given_milli"}, {"day"}, {"spent_today_milli"}, {"beyond_milli"}},
                           [&](std::size_t i) -> Result<void> {
                             switch (i) {
                               case 0: return read_json(r, v.spent_milli);
                               case 1: return read_json(r, v.given_milli);
                               case 2: return read_json(r, v.day);
                               case 3: return read_json(r, v.spent_today_milli);
                               default: return read_json(r, v.beyond_milli);
                             }
                           });
}

void write_json(Writer& w, const Spent& v) {
  w.begin_object();
  w.key("asker"), w.string(v.asker);
  w.key("tokens"), w.u64(v.tokens);
  w.key("unix_ms"), w.i64(v.unix_ms);
  w.key("reserve"), w.boolean(v.reserve);
  w.end_object();
}

Result<void> read_json(Reader& r, Spent& v) {
  v = Spent{};
  return json::read_record(r, "struct Spent", {{"asker"}, {"tokens"}, {"unix_ms"}, {"reserve", Need::Default}},
                           [&](std::size_t i) -> Result<void> {
                             switch (i) {
                               case 0: return read_json(r, v.asker);
                               case 1: return read_json(r, v.tokens);
                               case 2: return read_json(r, v.unix_ms);
                               default: return read_json(r, v.reserve);
                             }
                           });
}

void write_json(Writer& w, const Told& v) {
  w.begin_object();
  w.key("role"), w.string(v.role);
  w.key("department"), w.string(v.department);
  w.key("group"), w.string(v.group);
  w.key("reserve"), w.boolean(v.reserve);
  w.key("tokens_left"), w.i64(v.tokens_left);
  w.key("earn"), w.boolean(v.earn);
  w.key("policy"), w.boolean(v.policy);
  w.key("asked_tokens"), w.u64(v.asked_tokens);
  w.key("asked_at_ms"), w.i64(v.asked_at_ms);
  w.key("measure_since_ms"), w.i64(v.measure_since_ms);
  w.end_object();
}

Result<void> read_json(Reader& r, Told& v) {
  v = Told{};
  return json::read_record(r, "struct Told",
                           {{"role"}, {"department"}, {"group"}, {"reserve"}, {"tokens_left"}, {"earn"}, {"policy"},
                            {"asked_tokens", Need::Default}, {"asked_at_ms", Need::Default},
                            {"measure_since_ms", Need::Default}},
                           [&](std::size_t i) -> Result<void> {
                             switch (i) {
                               case 0: return read_json(r, v.role);
                               case 1: return read_json(r, v.department);
                               case 2: return read_json(r, v.group);
                               case 3: return read_json(r, v.reserve);
                               case 4: return read_json(r, v.tokens_left);
                               case 5: return read_json(r, v.earn);
                               case 6: return read_json(r, v.policy);
                               case 7: return read_json(r, v.asked_tokens);
                               case 8: return read_json(r, v.asked_at_ms);
                               default: return read_json(r, v.measure_since_ms);
                             }
                           });
}

// ---------------------------------------------------------------------------------------------
// ApiKey, ApiNetwork, Group, Methods, Approver

void write_json(Writer& w, const ApiKey& v) {
  w.begin_object();
  w.key("owner"), w.string(v.owner);
  w.key("name"), w.string(v.name);
  w.key("hash"), w.string(v.hash);
  w.key("system"), w.boolean(v.system);
  w.key("tokens_day"), w.u64(v.tokens_day);
  w.key("per_minute"), w.u64(v.per_minute);
  w.key("models"), w.string_list(v.models);
  w.key("from"), w.string_list(v.from);
  w.key("ends_ms"), w.i64(v.ends_ms);
  w.end_object();
}

Result<void> read_json(Reader& r, ApiKey& v) {
  v = ApiKey{};
  return json::read_record(r, "struct ApiKey",
                           {{"owner"}, {"name"}, {"hash"}, {"system", Need::Default}, {"tokens_day", Need::Default},
                            {"per_minute", Need::Default}, {"models", Need::Default}, {"from", Need::Default},
                            {"ends_ms", Need::Default}},
                           [&](std::size_t i) -> Result<void> {
                             switch (i) {
                               case 0: return read_json(r, v.owner);
                               case 1: return read_json(r, v.name);
                               case 2: return read_json(r, v.hash);
                               case 3: return read_json(r, v.system);
                               case 4: return read_json(r, v.tokens_day);
                               case 5: return read_json(r, v.per_minute);
                               case 6: return read_json(r, v.models);
                               case 7: return read_json(r, v.from);
                               default: return read_json(r, v.ends_ms);
                             }
                           });
}

void write_json(Writer& w, const ApiNetwork& v) {
  w.begin_object();
  w.key("gateways"), w.string_list(v.gateways);
  w.key("allowed"), w.string_list(v.allowed);
  w.key("http"), w.boolean(v.http);
  w.key("port"), w.u64(v.port);
  w.end_object();
}

Result<void> read_json(Reader& r, ApiNetwork& v) {
  v = ApiNetwork{};
  return json::read_record(r, "struct ApiNetwork",
                           {{"gateways"}, {"allowed"}, {"http", Need::Default}, {"port", Need::Default}},
                           [&](std::size_t i) -> Result<void> {
                             switch (i) {
                               case 0: return read_json(r, v.gateways);
                               case 1: return read_json(r, v.allowed);
                               case 2: return read_json(r, v.http);
                               default: return read_json(r, v.port);
                             }
                           });
}

void write_json(Writer& w, const Group& v) {
  w.begin_object();
  w.key("budget"), w.bytes(v.budget);
  w.key("models"), w.string_list(v.models);
  w.end_object();
}

Result<void> read_json(Reader& r, Group& v) {
  v = Group{};
  return json::read_record(r, "struct Group", {{"budget"}, {"models", Need::Default}},
                           [&](std::size_t i) -> Result<void> {
                             return i == 0 ? read_json(r, v.budget) : read_json(r, v.models);
                           });
}

void write_json(Writer& w, const Methods& v) {
  w.begin_object();
  w.key("system_lock"), w.boolean(v.system_lock);
  w.key("phone"), w.boolean(v.phone);
  w.key("tokens_a_day"), w.u64(v.tokens_a_day);
  w.end_object();
}

Result<void> read_json(Reader& r, Methods& v) {
  v = Methods{};
  return json::read_record(
      r, "struct Methods",
      {{"system_lock", Need::Default}, {"phone", Need::Default}, {"tokens_a_day", Need::Default}},
      [&](std::size_t i) -> Result<void> {
        switch (i) {
          case 0: return read_json(r, v.system_lock);
          case 1: return read_json(r, v.phone);
          default: return read_json(r, v.tokens_a_day);
        }
      });
}

void write_json(Writer& w, const Approver& v) {
  w.begin_object();
  w.key("name"), w.string(v.name);
  w.key("added_ms"), w.i64(v.added_ms);
  w.end_object();
}

Result<void> read_json(Reader& r, Approver& v) {
  v = Approver{};
  return json::read_record(r, "struct Approver", {{"name"}, {"added_ms"}}, [&](std::size_t i) -> Result<void> {
    return i == 0 ? read_json(r, v.name) : read_json(r, v.added_ms);
  });
}

// ---------------------------------------------------------------------------------------------
// Ledger, Earned, Known, File, Offer, Rollout, Entry

void write_json(Writer& w, const Earned& v) {
  w.begin_object();
  w.key("layer_tokens"), w.u64(v.layer_tokens);
  w.key("unchecked_layer_tokens"), w.u64(v.unchecked_layer_tokens);
  w.key("standby_layer_tokens"), w.u64(v.standby_layer_tokens);
  w.key("requests"), w.u64(v.requests);
  w.key("failed_checks"), w.u64(v.failed_checks);
  w.key("tokens_milli"), w.u64(v.tokens_milli);
  w.end_object();
}

Result<void> read_json(Reader& r, Earned& v) {
  v = Earned{};
  return json::read_record(r, "struct Earned",
                           {{"layer_tokens"}, {"unchecked_layer_tokens"}, {"standby_layer_tokens"}, {"requests"},
                            {"failed_checks", Need::Default}, {"tokens_milli", Need::Default}},
                           [&](std::size_t i) -> Result<void> {
                             std::uint64_t* f[] = {&v.layer_tokens, &v.unchecked_layer_tokens,
                                                   &v.standby_layer_tokens, &v.requests,
                                                   &v.failed_checks, &v.tokens_milli};
                             return read_json(r, *f[i]);
                           });
}

void write_json(Writer& w, const Ledger& v) {
  w.begin_object();
  w.key("earned"), write_json(w, v.earned);
  w.key("settled"), write_json(w, v.settled);
  w.end_object();
}

Result<void> read_json(Reader& r, Ledger& v) {
  v = Ledger{};
  return json::read_record(r, "struct Ledger", {{"earned"}, {"settled"}}, [&](std::size_t i) -> Result<void> {
    return i == 0 ? read_json(r, v.earned) : read_json(r, v.settled);
  });
}

void write_json(Writer& w, const Known& v) {
  w.begin_object();
  w.key("source"), w.string(v.source);
  w.key("windows"), write_json(w, v.windows);
  w.key("heads"), write_json(w, v.heads);
  w.end_object();
}

Result<void> read_json(Reader& r, Known& v) {
  v = Known{};
  return json::read_record(r, "struct Known", {{"source"}, {"windows"}, {"heads", Need::Default}},
                           [&](std::size_t i) -> Result<void> {
                             switch (i) {
                               case 0: return read_json(r, v.source);
                               case 1: return read_json(r, v.windows);
                               default: return read_json(r, v.heads);
                             }
                           });
}

void write_json(Writer& w, const File& v) {
  w.begin_object();
  w.key("target"), w.string(v.target);
  w.key("name"), w.string(v.name);
  w.key("sha256"), w.string(v.sha256);
  w.key("size"), w.u64(v.size);
  w.key("signature"), w.string(v.signature);
  w.end_object();
}

Result<void> read_json(Reader& r, File& v) {
  v = File{};
  return json::read_record(r, "struct File", {{"target"}, {"name"}, {"sha256"}, {"size"}, {"signature"}},
                           [&](std::size_t i) -> Result<void> {
                             switch (i) {
                               case 0: return read_json(r, v.target);
                               case 1: return read_json(r, v.name);
                               case 2: return read_json(r, v.sha256);
                               case 3: return read_json(r, v.size);
                               default: return read_json(r, v.signature);
                             }
                           });
}

void write_json(Writer& w, const Offer& v) {
  w.begin_object();
  w.key("version"), w.string(v.version);
  w.key("notes"), w.string(v.notes);
  w.key("files"), write_json(w, v.files);
  w.key("at_once"), w.u64(v.at_once);
  w.end_object();
}

Result<void> read_json(Reader& r, Offer& v) {
  v = Offer{};
  return json::read_record(r, "struct Offer", {{"version"}, {"notes", Need::Default}, {"files"}, {"at_once"}},
                           [&](std::size_t i) -> Result<void> {
                             switch (i) {
                               case 0: return read_json(r, v.version);
                               case 1: return read_json(r, v.notes);
                               case 2: return read_json(r, v.files);
                               default: return read_json(r, v.at_once);
                             }
                           });
}

void write_json(Writer& w, const Rollout& v) {
  w.begin_object();
  w.key("offer"), write_json(w, v.offer);
  w.key("since_ms"), w.i64(v.since_ms);
  w.key("stopped"), w.boolean(v.stopped);
  w.end_object();
}

Result<void> read_json(Reader& r, Rollout& v) {
  v = Rollout{};
  return json::read_record(r, "struct Rollout", {{"offer"}, {"since_ms"}, {"stopped", Need::Default}},
                           [&](std::size_t i) -> Result<void> {
                             switch (i) {
                               case 0: return read_json(r, v.offer);
                               case 1: return read_json(r, v.since_ms);
                               default: return read_json(r, v.stopped);
                             }
                           });
}

void write_json(Writer& w, const Entry& v) {
  w.begin_object();
  w.key("unix_ms"), w.i64(v.unix_ms);
  w.key("by"), w.string(v.by);
  w.key("what"), w.string(v.what);
  w.end_object();
}

Result<void> read_json(Reader& r, Entry& v) {
  v = Entry{};
  return json::read_record(r, "struct Entry", {{"unix_ms"}, {"by"}, {"what"}}, [&](std::size_t i) -> Result<void> {
    switch (i) {
      case 0: return read_json(r, v.unix_ms);
      case 1: return read_json(r, v.by);
      default: return read_json(r, v.what);
    }
  });
}

std::string serialize_audit_entry(const Entry& e) { return json::to_json(e); }

// ---------------------------------------------------------------------------------------------
// Generic values

nlohmann::json to_value(const Person& v) {
  return {{"role", role_name(v.role)}, {"department", v.department}, {"reserve", v.reserve}, {"group", v.group}};
}
nlohmann::json to_value(const Policy& v) {
  nlohmann::json deps = nlohmann::json::object();
  for (auto& [k, x] : v.departments) deps[k] = x;
  return {{"earn", v.earn}, {"daily", v.daily}, {"departments", deps}, {"reserve_percent", v.reserve_percent}};
}
nlohmann::json to_value(const ApiKey& v) {
  return {{"owner", v.owner},   {"name", v.name},       {"hash", v.hash},     {"system", v.system},
          {"tokens_day", v.tokens_day}, {"per_minute", v.per_minute}, {"models", v.models}, {"from", v.from},
          {"ends_ms", v.ends_ms}};
}
nlohmann::json to_value(const ApiNetwork& v) {
  return {{"gateways", v.gateways}, {"allowed", v.allowed}, {"http", v.http}, {"port", v.port}};
}
nlohmann::json to_value(const Group& v) { return {{"budget", v.budget}, {"models", v.models}}; }
nlohmann::json to_value(const Methods& v) {
  return {{"system_lock", v.system_lock}, {"phone", v.phone}, {"tokens_a_day", v.tokens_a_day}};
}
nlohmann::json to_value(const Offer& v) {
  nlohmann::json files = nlohmann::json::array();
  for (auto& f : v.files)
    files.push_back({{"target", f.target}, {"name", f.name}, {"sha256", f.sha256}, {"size", f.size},
                     {"signature", f.signature}});
  return {{"version", v.version}, {"notes", v.notes}, {"files", files}, {"at_once", v.at_once}};
}

// ---------------------------------------------------------------------------------------------
// Debug texts

std::string debug_text(const Person& v) {
  return debug::Struct("Person")
      .raw("role", role_name(v.role))
      .field("department", v.department)
      .field("reserve", v.reserve)
      .field("group", v.group)
      .str();
}
std::string debug_text(const Policy& v) {
  return debug::Struct("Policy")
      .field("earn", v.earn)
      .field("daily", v.daily)
      .field("departments", v.departments)
      .field("reserve_percent", v.reserve_percent)
      .str();
}
std::string debug_text(const Spent& v) {
  return debug::Struct("Spent")
      .field("asker", v.asker)
      .field("tokens", v.tokens)
      .field("unix_ms", v.unix_ms)
      .field("reserve", v.reserve)
      .str();
}
std::string debug_text(const std::vector<Spent>& v) {
  std::string out = "[";
  for (std::size_t i = 0; i < v.size(); ++i) out += (i ? ", " : "") + debug_text(v[i]);
  return out + "]";
}
std::string debug_text(const Told& v) {
  return debug::Struct("Told")
      .field("role", v.role)
      .field("department", v.department)
      .field("group", v.group)
      .field("reserve", v.reserve)
      .field("tokens_left", v.tokens_left)
      .field("earn", v.earn)
      .field("policy", v.policy)
      .field("asked_tokens", v.asked_tokens)
      .field("asked_at_ms", v.asked_at_ms)
      .field("measure_since_ms", v.measure_since_ms)
      .str();
}
std::string debug_text(const ApiKey& v) {
  return debug::Struct("ApiKey")
      .field("owner", v.owner)
      .field("name", v.name)
      .field("hash", v.hash)
      .field("system", v.system)
      .field("tokens_day", v.tokens_day)
      .field("per_minute", v.per_minute)
      .field("models", v.models)
      .field("from", v.from)
      .field("ends_ms", v.ends_ms)
      .str();
}
std::string debug_text(const ApiNetwork& v) {
  return debug::Struct("ApiNetwork")
      .field("gateways", v.gateways)
      .field("allowed", v.allowed)
      .field("http", v.http)
      .field("port", v.port)
      .str();
}
std::string debug_text(const Group& v) {
  return debug::Struct("Group").field("budget", v.budget).field("models", v.models).str();
}
std::string debug_text(const Methods& v) {
  return debug::Struct("Methods")
      .field("system_lock", v.system_lock)
      .field("phone", v.phone)
      .field("tokens_a_day", v.tokens_a_day)
      .str();
}
std::string debug_text(const File& v) {
  return debug::Struct("File")
      .field("target", v.target)
      .field("name", v.name)
      .field("sha256", v.sha256)
      .field("size", v.size)
      .field("signature", v.signature)
      .str();
}
std::string debug_text(const Offer& v) {
  std::string files = "[";
  for (std::size_t i = 0; i < v.files.size(); ++i) files += (i ? ", " : "") + debug_text(v.files[i]);
  files += "]";
  return debug::Struct("Offer")
      .field("version", v.version)
      .field("notes", v.notes)
      .raw("files", files)
      .field("at_once", v.at_once)
      .str();
}

std::optional<std::string> find_failed_update(const Rollout& rollout, std::int64_t now_ms,
                                              const std::vector<UpdatingMember>& members) {
  if (rollout.stopped) return std::nullopt;
  const auto& version = rollout.offer.version;
  for (auto& m : members) {
    if (m.updating_to != version || m.agent_version == version) continue;
    // Began at least 30 minutes ago (without overflow on extreme times).
    if (m.updating_since_unix_ms <= now_ms && static_cast<__int128>(now_ms) - m.updating_since_unix_ms >= 1'800'000)
      return m.id;
  }
  return std::nullopt;
}

}  // namespace tavrin::consensus

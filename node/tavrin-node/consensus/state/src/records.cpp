// The records of the cluster state as tables, their generic values and their debug texts.
#include "tavrin/consensus/state/records.hpp"

#include "debug_text.hpp"
#include "tavrin/common/json_record.hpp"
#include "tavrin/common/time.hpp"

namespace tavrin::consensus::state {

using json::Need;
using json::read_json;
using json::Reader;
using json::write_json;
using json::Writer;

std::int64_t day_of(std::int64_t unix_ms) { return day_number(unix_ms); }

// ---------------------------------------------------------------------------------------------
// Role

namespace {
using K = json::KindName;
// The position in this array is the numeric value of the Role, used as an index when writing and
// cast back when reading. Reordering one without the other would silently exchange roles.
constexpr K kRoles[] = {{"Admin"}, {"Developer"}, {"User"}};
// Starts from the described set of messages and replaces two of them. The lambda is called on the
// spot so that the adjusted copy can still be a compile-time constant.
constexpr json::TaggedTexts kRoleTexts = [] {
  auto t = json::TaggedTexts::described("enum Role");
  t.empty = "invalid type: map, expected {}";
  t.more = "expected value";
  return t;
}();
}  // namespace

// The value indexes the table directly, so the role must be one of the three listed there.
std::string_view role_name(Role r) { return kRoles[static_cast<int>(r)].name; }

void write_json(Writer& w, const Role& v) { json::write_kind(w, role_name(v)); }

Result<void> read_json(Reader& r, Role& v) {
  // Roles carry no content, so the callback reads nothing and reports success. The caller's role
  // is assigned only after the whole read has succeeded.
  auto i = json::read_tagged(r, kRoleTexts, kRoles, [](std::size_t) { return Result<void>{}; });
  if (!i) return std::unexpected(i.error());
  v = static_cast<Role>(*i);
  return {};
}

// ---------------------------------------------------------------------------------------------
// The records

namespace {
constexpr Need D = Need::Default;
using json::field;
using json::record;

// The JSON keys of a person are spelled out three times: here, in to_value and in debug_text. A
// new field must be added in each of them, and the compiler does not notice a missing one. The
// same goes for Policy, ApiKey, ApiNetwork, Group, Methods and Offer.
constexpr auto kPerson = record(
    "struct Person", field<&Person::role>("role"), field<&Person::department>("department", D),
    field<&Person::reserve>("reserve", D), field<&Person::group>("group", D));
constexpr auto kPolicy =
    record("struct Policy", field<&Policy::earn>("earn"), field<&Policy::daily>("daily"),
           field<&Policy::departments>("departments", D),
           field<&Policy::reserve_percent>("reserve_percent"));
constexpr auto kAccount =
    record("struct Account", field<&Account::spent_milli>("spent_milli"),
           field<&Account::given_milli>("given_milli"), field<&Account::day>("day"),
           field<&Account::spent_today_milli>("spent_today_milli"),
           field<&Account::beyond_milli>("beyond_milli"));
// sign_spent signs the JSON of a list of these records, so the key names and their order here
// shape the bytes that a signature covers.
constexpr auto kSpent =
    record("struct Spent", field<&Spent::asker>("asker"), field<&Spent::tokens>("tokens"),
           field<&Spent::unix_ms>("unix_ms"), field<&Spent::reserve>("reserve", D));
// Only the last three fields carry the D mark; the seven before them do not.
constexpr auto kTold =
    record("struct Told", field<&Told::role>("role"), field<&Told::department>("department"),
           field<&Told::group>("group"), field<&Told::reserve>("reserve"),
           field<&Told::tokens_left>("tokens_left"), field<&Told::earn>("earn"),
           field<&Told::policy>("policy"), field<&Told::asked_tokens>("asked_tokens", D),
           field<&Told::asked_at_ms>("asked_at_ms", D),
           field<&Told::measure_since_ms>("measure_since_ms", D));
// The owner, name and hash are the fields without the D mark; the remaining six, the limits among
// them, have it.
constexpr auto kApiKey =
    record("struct ApiKey", field<&ApiKey::owner>("owner"), field<&ApiKey::name>("name"),
           field<&ApiKey::hash>("hash"), field<&ApiKey::system>("system", D),
           field<&ApiKey::tokens_day>("tokens_day", D), field<&ApiKey::per_minute>("per_minute", D),
           field<&ApiKey::models>("models", D), field<&ApiKey::from>("from", D),
           field<&ApiKey::ends_ms>("ends_ms", D));
constexpr auto kApiNetwork =
    record("struct ApiNetwork", field<&ApiNetwork::gateways>("gateways"),
           field<&ApiNetwork::allowed>("allowed"), field<&ApiNetwork::http>("http", D),
           field<&ApiNetwork::port>("port", D));
constexpr auto kGroup =
    record("struct Group", field<&Group::budget>("budget"), field<&Group::models>("models", D));
constexpr auto kMethods =
    record("struct Methods", field<&Methods::system_lock>("system_lock", D),
           field<&Methods::phone>("phone", D), field<&Methods::tokens_a_day>("tokens_a_day", D));
constexpr auto kApprover = record("struct Approver", field<&Approver::name>("name"),
                                  field<&Approver::added_ms>("added_ms"));
constexpr auto kEarned =
    record("struct Earned", field<&Earned::layer_tokens>("layer_tokens"),
           field<&Earned::unchecked_layer_tokens>("unchecked_layer_tokens"),
           field<&Earned::standby_layer_tokens>("standby_layer_tokens"),
           field<&Earned::requests>("requests"), field<&Earned::failed_checks>("failed_checks", D),
           field<&Earned::tokens_milli>("tokens_milli", D));
constexpr auto kLedger =
    record("struct Ledger", field<&Ledger::earned>("earned"), field<&Ledger::settled>("settled"));
constexpr auto kKnown = record("struct Known", field<&Known::source>("source"),
                               field<&Known::windows>("windows"), field<&Known::heads>("heads", D));
// Files are not stored on their own in this unit's texts: to_value and debug_text for an Offer
// both go through its list of files and repeat these five keys.
constexpr auto kFile = record("struct File", field<&File::target>("target"),
                              field<&File::name>("name"), field<&File::sha256>("sha256"),
                              field<&File::size>("size"), field<&File::signature>("signature"));
constexpr auto kOffer =
    record("struct Offer", field<&Offer::version>("version"), field<&Offer::notes>("notes", D),
           field<&Offer::files>("files"), field<&Offer::at_once>("at_once"));
// The rollout contains the whole offer. find_failed_update takes the version to compare from
// there, and stopped switches that search off.
constexpr auto kRollout =
    record("struct Rollout", field<&Rollout::offer>("offer"), field<&Rollout::since_ms>("since_ms"),
           field<&Rollout::stopped>("stopped", D));
constexpr auto kEntry = record("struct Entry", field<&Entry::unix_ms>("unix_ms"),
                               field<&Entry::by>("by"), field<&Entry::what>("what"));
}  // namespace

// Ties each table to its type. A new record needs both its table above and a line here; all
// seventeen tables have one.
TAVRIN_JSON_BY_TABLE(Person, kPerson)
TAVRIN_JSON_BY_TABLE(Policy, kPolicy)
TAVRIN_JSON_BY_TABLE(Account, kAccount)
TAVRIN_JSON_BY_TABLE(Spent, kSpent)
TAVRIN_JSON_BY_TABLE(Told, kTold)
TAVRIN_JSON_BY_TABLE(ApiKey, kApiKey)
TAVRIN_JSON_BY_TABLE(ApiNetwork, kApiNetwork)
TAVRIN_JSON_BY_TABLE(Group, kGroup)
TAVRIN_JSON_BY_TABLE(Methods, kMethods)
TAVRIN_JSON_BY_TABLE(Approver, kApprover)
TAVRIN_JSON_BY_TABLE(Earned, kEarned)
TAVRIN_JSON_BY_TABLE(Ledger, kLedger)
TAVRIN_JSON_BY_TABLE(Known, kKnown)
TAVRIN_JSON_BY_TABLE(File, kFile)
TAVRIN_JSON_BY_TABLE(Offer, kOffer)
TAVRIN_JSON_BY_TABLE(Rollout, kRollout)
TAVRIN_JSON_BY_TABLE(Entry, kEntry)

std::string serialize_audit_entry(const Entry& e) { return json::to_json(e); }

// ---------------------------------------------------------------------------------------------
// Generic values

nlohmann::json to_value(const Person& v) {
  // The result is the library's default object type, which sorts its keys, so it prints
  // department, group, reserve, role whatever the order written here. The role is given by name,
  // not by number.
  return {{"role", role_name(v.role)},
          {"department", v.department},
          {"reserve", v.reserve},
          {"group", v.group}};
}
nlohmann::json to_value(const Policy& v) {
  // Starting from an explicit object makes a policy without departments give {}, where a
  // default-constructed value would give null.
  nlohmann::json deps = nlohmann::json::object();
  for (auto& [k, x] : v.departments) deps[k] = x;
  return {{"earn", v.earn},
          {"daily", v.daily},
          {"departments", deps},
          {"reserve_percent", v.reserve_percent}};
}
nlohmann::json to_value(const ApiKey& v) {
  // Covers all nine fields of kApiKey, including the hash, so whoever passes this value on passes
  // the hash on too.
  return {{"owner", v.owner},
          {"name", v.name},
          {"hash", v.hash},
          {"system", v.system},
          {"tokens_day", v.tokens_day},
          {"per_minute", v.per_minute},
          {"models", v.models},
          {"from", v.from},
          {"ends_ms", v.ends_ms}};
}
nlohmann::json to_value(const ApiNetwork& v) {
  // The outer braces become a JSON object, not an array, because every inner pair starts with a
  // string. One entry of another shape would turn the whole value into an array.
  return {{"gateways", v.gateways}, {"allowed", v.allowed}, {"http", v.http}, {"port", v.port}};
}
nlohmann::json to_value(const Group& v) { return {{"budget", v.budget}, {"models", v.models}}; }
nlohmann::json to_value(const Methods& v) {
  return {{"system_lock", v.system_lock}, {"phone", v.phone}, {"tokens_a_day", v.tokens_a_day}};
}
nlohmann::json to_value(const Offer& v) {
  // An explicit array, so that an offer without files gives [] and not null.
  nlohmann::json files = nlohmann::json::array();
  for (auto& f : v.files)
    files.push_back({{"target", f.target},
                     {"name", f.name},
                     {"sha256", f.sha256},
                     {"size", f.size},
                     {"signature", f.signature}});
  return {{"version", v.version}, {"notes", v.notes}, {"files", files}, {"at_once", v.at_once}};
}

// ---------------------------------------------------------------------------------------------
// Debug texts

std::string debug_text(const Person& v) {
  // The role goes in through raw() as a finished text from role_name, while the other members
  // leave the formatting of their values to field().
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
// Joins the entries with a comma and a space before each one but the first. An empty list gives
// "[]" and two entries give "[x, y]".
std::string debug_text(const std::vector<Spent>& v) {
  std::string out = "[";
  for (std::size_t i = 0; i < v.size(); ++i) out += (i ? ", " : "") + debug_text(v[i]);
  return out + "]";
}
std::string debug_text(const Told& v) {
  // Here the role is handed to field() as a value, unlike in the text of a Person, where its name
  // goes in through raw().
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
  // Lists the fields in the order of kApiKey. The hash is part of the text, so it ends up wherever
  // this text is written.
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
  // The list is put together by hand from the texts of the files, in the same form as the list of
  // Spent, and then passed through raw() because it is already formatted.
  std::string files = "[";
  for (std::size_t i = 0; i < v.files.size(); ++i)
    files += (i ? ", " : "") + debug_text(v.files[i]);
  files += "]";
  return debug::Struct("Offer")
      .field("version", v.version)
      .field("notes", v.notes)
      .raw("files", files)
      .field("at_once", v.at_once)
      .str();
}

// Returns the id of the first member, in list order, that was to move to the offered version and
// still does not run it after 30 minutes. Later ones are not reported, so the order of members
// decides which id is seen. A member that started at 1,000,000 counts from 2,800,000 on, but not
// at 2,799,999. A start that lies in the future never counts.
std::optional<std::string> find_failed_update(const Rollout& rollout, std::int64_t now_ms,
                                              const std::vector<UpdatingMember>& members) {
  // A stopped rollout gives the same empty answer as one in which nobody is late, so a caller that
  // must tell them apart has to look at stopped itself.
  if (rollout.stopped) return std::nullopt;
  const auto& version = rollout.offer.version;
  for (auto& m : members) {
    // Skips members heading for another version, whose delay says nothing about this offer, and
    // members that have already arrived, however long they took.
    if (m.updating_to != version || m.agent_version == version) continue;
    // Began at least 30 minutes ago (without overflow on extreme times).
    if (m.updating_since_unix_ms <= now_ms &&
        static_cast<__int128>(now_ms) - m.updating_since_unix_ms >= 1'800'000)
      return m.id;
  }
  return std::nullopt;
}

}  // namespace tavrin::consensus::state

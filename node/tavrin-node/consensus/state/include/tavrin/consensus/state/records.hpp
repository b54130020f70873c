#pragma once
// The records of the replicated cluster state: people and tokens, keys, groups, the office
// network, approvers, the ledger, known plans, update rollouts and the audit. Each record is a
// plain value with a compact JSON writer (every field, in declaration order) and a strict reader
// (object or array form, unknown keys skipped, repeated keys refused).
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "tavrin/common/json_io.hpp"

namespace tavrin::consensus::state {

using Bytes = std::vector<std::uint8_t>;

enum class Role : std::uint8_t { Admin = 0, Developer = 1, User = 2 };
std::string_view role_name(Role r);  // "Admin", "Developer", "User"

struct Person {
  Role role = Role::User;
  std::string department;
  bool reserve = false;
  std::string group;
  friend bool operator==(const Person&, const Person&) = default;
};

struct Policy {
  bool earn = false;
  std::uint64_t daily = 0;
  std::map<std::string, std::uint64_t> departments;
  std::uint8_t reserve_percent = 0;
  friend bool operator==(const Policy&, const Policy&) = default;
};

struct Account {
  std::uint64_t spent_milli = 0;
  std::uint64_t given_milli = 0;
  std::int64_t day = 0;
  std::uint64_t spent_today_milli = 0;
  std::uint64_t beyond_milli = 0;
  friend bool operator==(const Account&, const Account&) = default;
};

struct Spent {
  std::string asker;
  std::uint64_t tokens = 0;
  std::int64_t unix_ms = 0;
  bool reserve = false;
  friend bool operator==(const Spent&, const Spent&) = default;
};

struct Told {
  std::string role;
  std::string department;
  std::string group;
  bool reserve = false;
  std::int64_t tokens_left = 0;
  bool earn = false;
  bool policy = false;
  std::uint64_t asked_tokens = 0;
  std::int64_t asked_at_ms = 0;
  std::int64_t measure_since_ms = 0;
  friend bool operator==(const Told&, const Told&) = default;
};

struct ApiKey {
  std::string owner;
  std::string name;
  std::string hash;
  bool system = false;
  std::uint64_t tokens_day = 0;
  std::uint32_t per_minute = 0;
  std::vector<std::string> models;
  std::vector<std::string> from;
  std::int64_t ends_ms = 0;
  friend bool operator==(const ApiKey&, const ApiKey&) = default;
};

struct ApiNetwork {
  std::vector<std::string> gateways;
  std::vector<std::string> allowed;
  bool http = false;
  std::uint16_t port = 0;
  friend bool operator==(const ApiNetwork&, const ApiNetwork&) = default;
};

struct Group {
  Bytes budget;  // protobuf encoding of a Budget
  std::vector<std::string> models;
  friend bool operator==(const Group&, const Group&) = default;
};

struct Methods {
  bool system_lock = true;
  bool phone = false;
  std::uint64_t tokens_a_day = 5000;
  friend bool operator==(const Methods&, const Methods&) = default;
};

struct Approver {
  std::string name;
  std::int64_t added_ms = 0;
  friend bool operator==(const Approver&, const Approver&) = default;
};

struct Earned {
  std::uint64_t layer_tokens = 0;
  std::uint64_t unchecked_layer_tokens = 0;
  std::uint64_t standby_layer_tokens = 0;
  std::uint64_t requests = 0;
  std::uint64_t failed_checks = 0;
  std::uint64_t tokens_milli = 0;
  friend bool operator==(const Earned&, const Earned&) = default;
};

struct Ledger {
  std::map<std::string, Earned> earned;
  std::map<std::uint64_t, std::set<std::uint64_t>> settled;
  friend bool operator==(const Ledger&, const Ledger&) = default;
};

struct Known {
  std::string source;
  std::map<std::string, std::vector<std::uint32_t>> windows;
  std::set<std::string> heads;
  friend bool operator==(const Known&, const Known&) = default;
};

struct File {
  std::string target;
  std::string name;
  std::string sha256;
  std::uint64_t size = 0;
  std::string signature;
  friend bool operator==(const File&, const File&) = default;
};

struct Offer {
  std::string version;
  std::string notes;
  std::vector<File> files;
  std::uint32_t at_once = 0;
  friend bool operator==(const Offer&, const Offer&) = default;
};

struct Rollout {
  Offer offer;
  std::int64_t since_ms = 0;
  bool stopped = false;
  friend bool operator==(const Rollout&, const Rollout&) = default;
};

struct Entry {
  std::int64_t unix_ms = 0;
  std::string by;
  std::string what;
  friend bool operator==(const Entry&, const Entry&) = default;
};

// JSON of every record (compact writer, strict reader).
#define TAVRIN_RECORD_JSON(T)                   \
  void write_json(json::Writer& w, const T& v); \
  Result<void> read_json(json::Reader& r, T& v);
TAVRIN_RECORD_JSON(Role)
TAVRIN_RECORD_JSON(Person)
TAVRIN_RECORD_JSON(Policy)
TAVRIN_RECORD_JSON(Account)
TAVRIN_RECORD_JSON(Spent)
TAVRIN_RECORD_JSON(Told)
TAVRIN_RECORD_JSON(ApiKey)
TAVRIN_RECORD_JSON(ApiNetwork)
TAVRIN_RECORD_JSON(Group)
TAVRIN_RECORD_JSON(Methods)
TAVRIN_RECORD_JSON(Approver)
TAVRIN_RECORD_JSON(Earned)
TAVRIN_RECORD_JSON(Ledger)
TAVRIN_RECORD_JSON(Known)
TAVRIN_RECORD_JSON(File)
TAVRIN_RECORD_JSON(Offer)
TAVRIN_RECORD_JSON(Rollout)
TAVRIN_RECORD_JSON(Entry)
#undef TAVRIN_RECORD_JSON

// One audit entry as compact JSON.
std::string serialize_audit_entry(const Entry& e);

// Generic JSON values (objects keep their keys sorted by bytes), the form a change takes in the
// approval queue.
nlohmann::json to_value(const Person& v);
nlohmann::json to_value(const Policy& v);
nlohmann::json to_value(const ApiKey& v);
nlohmann::json to_value(const ApiNetwork& v);
nlohmann::json to_value(const Group& v);
nlohmann::json to_value(const Methods& v);
nlohmann::json to_value(const Offer& v);

// Debug texts for logs: Policy { earn: false, daily: 100, departments: {}, reserve_percent: 10 }.
std::string debug_text(const Person& v);
std::string debug_text(const Policy& v);
std::string debug_text(const Spent& v);
std::string debug_text(const std::vector<Spent>& v);
std::string debug_text(const Told& v);
std::string debug_text(const ApiKey& v);
std::string debug_text(const ApiNetwork& v);
std::string debug_text(const Group& v);
std::string debug_text(const Methods& v);
std::string debug_text(const File& v);
std::string debug_text(const Offer& v);

// A member whose device began updating to the rollout's version at least 30 minutes before `now_ms`
// and still runs another version; nothing while the rollout is stopped.
struct UpdatingMember {
  std::string id;
  std::string agent_version;
  std::string updating_to;
  std::int64_t updating_since_unix_ms = 0;
};
std::optional<std::string> find_failed_update(const Rollout& rollout, std::int64_t now_ms,
                                              const std::vector<UpdatingMember>& members);

// The day of a time: Unix milliseconds divided by 86,400,000, rounded towards minus infinity.
std::int64_t day_of(std::int64_t unix_ms);

}  // namespace tavrin::consensus::state

#pragma once
// `Agreed`: the replicated state of one cluster, changed only by applying committed commands.
// It travels and rests as one compact JSON object whose keys follow the declaration order; a text
// without the last two (from before approvals were recorded) reads with them empty.
#include <cstdint>
#include <deque>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "tavrin/consensus/state/records.hpp"

namespace tavrin::consensus::state {

struct Agreed {
  std::string name;
  std::map<std::string, Bytes> members;  // member id -> membership token
  std::set<std::string> removed;
  std::set<std::string> revoked;
  std::vector<std::string> relays;
  std::optional<Bytes> plan;  // protobuf PlacementPlan of ring 0
  Ledger ledger;
  std::map<std::string, Person> people;
  std::uint64_t changes = 0;
  std::vector<Entry> audit;  // oldest first, at most 10,000
  std::map<std::int64_t, std::map<std::string, std::uint64_t>> usage;  // day -> asker -> tokens
  std::map<std::string, ApiKey> keys;
  std::optional<ApiNetwork> api_network;
  std::map<std::string, Group> groups;
  std::uint64_t reserve_spent_milli = 0;
  std::optional<Policy> policy;
  std::map<std::string, Account> accounts;
  std::map<std::string, std::uint64_t> spent_lists;
  std::optional<Rollout> update;
  std::map<std::string, Approver> approvers;
  Methods methods;
  std::int64_t everyday_day = 0;
  std::uint64_t everyday_given = 0;
  std::int64_t measure_since_ms = 0;
  std::map<std::uint64_t, Known> known_plans;
  bool plans_signed = false;
  bool batches_signed = false;
  std::set<std::string> anchors;
  std::map<std::string, std::int64_t> probation;
  std::map<std::uint32_t, Bytes> rings;  // ring -> protobuf PlacementPlan
  // Approvals already used, so that none is applied twice: signature (hex) -> the approval's
  // until_ms. The oldest are dropped beyond kMaxUsedApprovals; an approval that ends at or before
  // `approvals_spent_until` counts as used.
  std::map<std::string, std::int64_t> used_approvals;
  std::int64_t approvals_spent_until = 0;

  friend bool operator==(const Agreed&, const Agreed&) = default;
};

inline constexpr std::size_t kMaxAudit = 10'000;
inline constexpr std::size_t kMaxUsageDays = 400;
inline constexpr std::size_t kMaxKnownPlans = 1'024;
inline constexpr std::size_t kMaxUsedApprovals = 4'096;

Agreed empty_cluster_state();
Agreed clone_cluster_state(const Agreed& a);  // a deep copy: nothing is shared

void write_json(json::Writer& w, const Agreed& a);
Result<void> read_json(json::Reader& r, Agreed& a);

// The state as one compact JSON text (the data of a snapshot).
std::string agreed_to_json(const Agreed& a);
// One whole JSON text; a failed read leaves nothing.
Result<Agreed> parse_agreed_json(std::string_view text);

}  // namespace tavrin::consensus::state

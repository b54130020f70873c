#pragma once
// Raft values as they are stored in the Raft store's meta table and as they travel in the answers
// of Raft calls: log positions, votes, the state-machine record `Machine` and the stored snapshot.
// The error values that a member's Raft core reports are the core's own (tavrin/raft/errors.hpp).
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "tavrin/consensus/agreed.hpp"

namespace tavrin::consensus {

struct LeaderId {
  std::uint64_t term = 0;
  std::uint64_t node_id = 0;
  friend bool operator==(const LeaderId&, const LeaderId&) = default;
};
struct LogId {
  LeaderId leader_id;
  std::uint64_t index = 0;
  friend bool operator==(const LogId&, const LogId&) = default;
};
struct Vote {
  LeaderId leader_id;
  bool committed = false;
  friend bool operator==(const Vote&, const Vote&) = default;
};

void write_json(json::Writer& w, const LeaderId& v);
Result<void> read_json(json::Reader& r, LeaderId& v);
void write_json(json::Writer& w, const LogId& v);
Result<void> read_json(json::Reader& r, LogId& v);
void write_json(json::Writer& w, const Vote& v);
Result<void> read_json(json::Reader& r, Vote& v);

// The membership that the log applied: "log_id" (a log position or null) and "membership", the
// Raft core's configuration, kept here as the JSON value the Raft store gave it.
struct StoredMembership {
  std::optional<LogId> log_id;
  nlohmann::ordered_json membership = nlohmann::ordered_json::object();
  friend bool operator==(const StoredMembership&, const StoredMembership&) = default;
};
void write_json(json::Writer& w, const StoredMembership& v);
Result<void> read_json(json::Reader& r, StoredMembership& v);

// The state-machine record under "machine".
struct Machine {
  std::optional<LogId> last_applied;
  StoredMembership membership;
  Agreed agreed = empty_cluster_state();
  std::uint64_t snapshots = 0;
  friend bool operator==(const Machine&, const Machine&) = default;
};
Machine empty_machine();
void write_json(json::Writer& w, const Machine& v);
Result<void> read_json(json::Reader& r, Machine& v);
std::string save_machine_json(const Machine& m);
Result<Machine> read_machine(std::string_view text);

// The name of the next snapshot built from `m`: "<index of last_applied or 0>-<snapshots + 1>".
std::string next_snapshot_id(const Machine& m);

struct SnapshotMeta {
  std::optional<LogId> last_log_id;
  StoredMembership last_membership;
  std::string snapshot_id;
  friend bool operator==(const SnapshotMeta&, const SnapshotMeta&) = default;
};
struct StoredSnapshot {
  SnapshotMeta meta;
  Bytes data;  // the JSON text of an Agreed
  friend bool operator==(const StoredSnapshot&, const StoredSnapshot&) = default;
};
void write_json(json::Writer& w, const SnapshotMeta& v);
Result<void> read_json(json::Reader& r, SnapshotMeta& v);
void write_json(json::Writer& w, const StoredSnapshot& v);
Result<void> read_json(json::Reader& r, StoredSnapshot& v);

// Decoders of the values of the meta table ("vote", "committed", "purged", "snapshot"), each one
// whole document. "committed" tells a stored null (an inner nothing) from a value.
Result<Vote> decode_vote(std::string_view text);
Result<std::optional<LogId>> decode_committed(std::string_view text);
Result<LogId> decode_purged(std::string_view text);
Result<StoredSnapshot> decode_snapshot(std::string_view text);

}  // namespace tavrin::consensus

#pragma once
// Raft values as they are stored in the Raft store's meta table and as they travel in the answers
// of Raft calls: log positions, votes, the state-machine record `Machine`, the stored snapshot, and
// the error values a member's Raft core reports (`RaftFailure` and what it holds).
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

// ---------------------------------------------------------------------------------------------
// Error values of the Raft core in call answers.

struct ErrorChain {
  std::optional<std::string> typ;
  std::string msg;
  std::shared_ptr<const ErrorChain> source;  // the cause, or none
  std::vector<std::string> context;
  std::optional<std::string> backtrace;
  friend bool operator==(const ErrorChain& a, const ErrorChain& b);
};

struct SnapshotMark {
  std::optional<LogId> last_log_id;
  std::optional<LogId> last_membership_log_id;
  std::string snapshot_id;
  friend bool operator==(const SnapshotMark&, const SnapshotMark&) = default;
};

namespace subject {
struct Store { friend bool operator==(const Store&, const Store&) = default; };
struct Vote { friend bool operator==(const Vote&, const Vote&) = default; };
struct Logs { friend bool operator==(const Logs&, const Logs&) = default; };
struct Log { LogId id; friend bool operator==(const Log&, const Log&) = default; };
struct LogIndex { std::uint64_t index = 0; friend bool operator==(const LogIndex&, const LogIndex&) = default; };
struct Apply { LogId id; friend bool operator==(const Apply&, const Apply&) = default; };
struct StateMachine { friend bool operator==(const StateMachine&, const StateMachine&) = default; };
struct Snapshot { std::optional<SnapshotMark> mark; friend bool operator==(const Snapshot&, const Snapshot&) = default; };
struct None { friend bool operator==(const None&, const None&) = default; };
}  // namespace subject
using FailureSubject = std::variant<subject::Store, subject::Vote, subject::Logs, subject::Log, subject::LogIndex,
                                    subject::Apply, subject::StateMachine, subject::Snapshot, subject::None>;

enum class FailureVerb : std::uint8_t { Read, Write, Seek, Delete };

struct Bound {
  enum Kind : std::uint8_t { Unbounded, Included, Excluded } kind = Unbounded;
  std::uint64_t index = 0;
  friend bool operator==(const Bound&, const Bound&) = default;
};

namespace violation {
struct VoteNotAscending { Vote curr, to; friend bool operator==(const VoteNotAscending&, const VoteNotAscending&) = default; };
struct NonIncrementalVote { Vote curr, to; friend bool operator==(const NonIncrementalVote&, const NonIncrementalVote&) = default; };
struct DirtyLog { LogId higher_index_log_id, lower_index_log_id; friend bool operator==(const DirtyLog&, const DirtyLog&) = default; };
struct LogIndexNotFound { std::uint64_t want = 0; std::optional<std::uint64_t> got; friend bool operator==(const LogIndexNotFound&, const LogIndexNotFound&) = default; };
struct RangeEmpty { std::optional<std::uint64_t> start, end; friend bool operator==(const RangeEmpty&, const RangeEmpty&) = default; };
struct RangeNotHalfOpen { Bound start, end; friend bool operator==(const RangeNotHalfOpen&, const RangeNotHalfOpen&) = default; };
struct LogsEmpty { friend bool operator==(const LogsEmpty&, const LogsEmpty&) = default; };
struct StoreLogsEmpty { friend bool operator==(const StoreLogsEmpty&, const StoreLogsEmpty&) = default; };
struct LogsNonConsecutive { std::optional<LogId> prev; LogId next; friend bool operator==(const LogsNonConsecutive&, const LogsNonConsecutive&) = default; };
struct ApplyNonConsecutive { std::optional<LogId> prev; LogId next; friend bool operator==(const ApplyNonConsecutive&, const ApplyNonConsecutive&) = default; };
struct AppliedWontConflict { std::optional<LogId> last_applied; LogId first_conflict_log_id; friend bool operator==(const AppliedWontConflict&, const AppliedWontConflict&) = default; };
struct PurgeNonApplied { std::optional<LogId> last_applied; LogId purge_upto; friend bool operator==(const PurgeNonApplied&, const PurgeNonApplied&) = default; };
}  // namespace violation
using StoreViolation =
    std::variant<violation::VoteNotAscending, violation::NonIncrementalVote, violation::DirtyLog,
                 violation::LogIndexNotFound, violation::RangeEmpty, violation::RangeNotHalfOpen, violation::LogsEmpty,
                 violation::StoreLogsEmpty, violation::LogsNonConsecutive, violation::ApplyNonConsecutive,
                 violation::AppliedWontConflict, violation::PurgeNonApplied>;

struct StoreCheckFailure {
  FailureSubject subject;
  StoreViolation violation;
  std::optional<std::string> backtrace;
  friend bool operator==(const StoreCheckFailure&, const StoreCheckFailure&) = default;
};
struct StoreIoFailure {
  FailureSubject subject;
  FailureVerb verb = FailureVerb::Read;
  ErrorChain source;
  std::optional<std::string> backtrace;
  friend bool operator==(const StoreIoFailure&, const StoreIoFailure&) = default;
};
using StoreFailure = std::variant<StoreCheckFailure, StoreIoFailure>;  // "Defensive", "IO"

namespace halt {
struct StorageError { StoreFailure failure; friend bool operator==(const StorageError&, const StorageError&) = default; };
struct Panicked { friend bool operator==(const Panicked&, const Panicked&) = default; };
struct Stopped { friend bool operator==(const Stopped&, const Stopped&) = default; };
}  // namespace halt
using RaftHalt = std::variant<halt::StorageError, halt::Panicked, halt::Stopped>;

// "APIError" holds the install-snapshot call's own error, kept as its JSON value; "Fatal" a halt.
struct RaftFailure {
  std::variant<nlohmann::ordered_json, RaftHalt> v;
  friend bool operator==(const RaftFailure&, const RaftFailure&) = default;
};

#define TAVRIN_VALUE_JSON(T)                   \
  void write_json(json::Writer& w, const T& v); \
  Result<void> read_json(json::Reader& r, T& v);
TAVRIN_VALUE_JSON(ErrorChain)
TAVRIN_VALUE_JSON(SnapshotMark)
TAVRIN_VALUE_JSON(FailureSubject)
TAVRIN_VALUE_JSON(FailureVerb)
TAVRIN_VALUE_JSON(Bound)
TAVRIN_VALUE_JSON(StoreViolation)
TAVRIN_VALUE_JSON(StoreCheckFailure)
TAVRIN_VALUE_JSON(StoreIoFailure)
TAVRIN_VALUE_JSON(StoreFailure)
TAVRIN_VALUE_JSON(RaftHalt)
#undef TAVRIN_VALUE_JSON
void write_json(json::Writer& w, const RaftFailure& v);
// `api_error_allowed` is true only in install-snapshot answers.
Result<void> read_raft_failure(json::Reader& r, RaftFailure& v, bool api_error_allowed);

// The kinds of error that reach a StoreIoFailure from the store and the JSON layer.
enum class StoreErrorKind : std::uint8_t { Json, Table, Commit, Storage, Transaction };
std::string_view store_error_kind_name(StoreErrorKind k);  // "JsonError", "TableError", ...
StoreIoFailure store_failure(FailureSubject subject, FailureVerb verb, StoreErrorKind kind, std::string message,
                             std::optional<ErrorChain> cause = std::nullopt);

}  // namespace tavrin::consensus

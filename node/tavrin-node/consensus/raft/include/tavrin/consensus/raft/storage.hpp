#pragma once
// What the Raft core needs of its storage: a log store (vote, commit mark, log entries) and a state
// machine (applied position, apply, snapshots). One object may implement both. Every write is
// durable when it returns successfully; every failure is a StorageError, after which the core
// halts.
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "tavrin/consensus/raft/errors.hpp"
#include "tavrin/consensus/raft/types.hpp"

namespace tavrin::consensus::raft {

template <class T>
using StorageResult = std::expected<T, StorageError>;

class LogStore {
 public:
  virtual ~LogStore() = default;
  virtual StorageResult<std::optional<Vote>> read_vote() = 0;
  virtual StorageResult<std::optional<LogId>> read_committed() = 0;
  virtual StorageResult<LogState> read_log_state() = 0;
  // The stored entries with start <= index < end, in ascending order; missing indexes are skipped.
  virtual StorageResult<std::vector<Entry>> read_log_entries(std::uint64_t start,
                                                             std::uint64_t end) = 0;

  virtual StorageResult<void> write_vote(const Vote& vote) = 0;
  virtual StorageResult<void> write_committed(const std::optional<LogId>& committed) = 0;
  // All entries of one call in one durable transaction.
  virtual StorageResult<void> append_log_entries(std::span<const Entry> entries) = 0;
  // Removes every entry at or above the index of `from`.
  virtual StorageResult<void> truncate_log_from(const LogId& from) = 0;
  // Stores the purge mark, then removes every entry at or below its index.
  virtual StorageResult<void> purge_log_through(const LogId& upto) = 0;
};

struct AppliedState {
  std::optional<LogId> last_applied;
  LoggedMembership membership;
};

class StateMachine {
 public:
  virtual ~StateMachine() = default;
  virtual AppliedState read_applied_state() = 0;
  // Applies committed entries in log order and saves the result once for the whole batch.
  virtual StorageResult<void> apply_log_entries(std::span<const Entry> entries) = 0;
  // Builds, stores and returns a snapshot of the state as applied so far.
  virtual StorageResult<Snapshot> build_cluster_snapshot() = 0;
  virtual StorageResult<std::optional<Snapshot>> read_current_snapshot() = 0;
  // Stores a received snapshot and replaces the state by it (the core has checked that it is
  // newer).
  virtual StorageResult<void> install_cluster_snapshot(const SnapshotMeta& meta,
                                                       const Bytes& data) = 0;
};

// What the core starts from, as recovered from storage.
struct InitialState {
  Vote vote;
  std::optional<LogId> committed;  // at least the applied log id
  std::optional<LogId> purged;
  std::vector<Entry> entries;         // every stored entry after the purge mark, consecutive
  std::optional<LogId> last_applied;  // equals `committed` after recovery
  LoggedMembership applied_membership;
  std::shared_ptr<const Snapshot> snapshot;  // the current snapshot, if any
};

// Start-up recovery: reads the vote, marks, log and applied state; applies again the committed
// entries that the state machine has not applied (in chunks of 64); purges a log that ends below
// the applied position; builds a snapshot when the log was purged and none is stored. A log with a
// missing entry where one must stand is a read failure of the log at that index.
StorageResult<InitialState> recover(LogStore& log, StateMachine& machine);

}  // namespace tavrin::consensus::raft

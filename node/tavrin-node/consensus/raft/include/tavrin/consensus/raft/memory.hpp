#pragma once
// In-memory storage for the Raft core: what the simulator and the tests run on. What a write has
// stored stays when the core that made it is dropped, as a file would across a restart. The state
// machine's state is the list of applied commands.
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "tavrin/consensus/raft/storage.hpp"

namespace tavrin::consensus::raft {

class MemLogStore : public LogStore {
 public:
  StorageResult<std::optional<Vote>> read_vote() override;
  StorageResult<std::optional<LogId>> read_committed() override;
  StorageResult<LogState> read_log_state() override;
  StorageResult<std::vector<Entry>> read_log_entries(std::uint64_t start,
                                                     std::uint64_t end) override;
  StorageResult<void> write_vote(const Vote& vote) override;
  StorageResult<void> write_committed(const std::optional<LogId>& committed) override;
  StorageResult<void> append_log_entries(std::span<const Entry> entries) override;
  StorageResult<void> truncate_log_from(const LogId& from) override;
  StorageResult<void> purge_log_through(const LogId& upto) override;

  bool fail_writes = false;  // every write fails while set
  bool disk_full = false;    // the writes that fail say the disk is full

  std::optional<Vote> vote;
  std::optional<LogId> committed;
  std::optional<LogId> purged;
  std::map<std::uint64_t, Entry> entries;

 private:
  StorageResult<void> check_write(ErrorSubject subject) const;
};

class MemStateMachine : public StateMachine {
 public:
  AppliedState read_applied_state() override;
  StorageResult<void> apply_log_entries(std::span<const Entry> entries) override;
  StorageResult<Snapshot> build_cluster_snapshot() override;
  StorageResult<std::optional<Snapshot>> read_current_snapshot() override;
  StorageResult<void> install_cluster_snapshot(const SnapshotMeta& meta,
                                               const Bytes& data) override;

  bool fail_writes = false;
  bool disk_full = false;

  std::optional<LogId> last_applied;
  LoggedMembership membership;
  std::vector<std::string> commands;  // the state: every applied command, in order
  std::uint64_t snapshots = 0;
  std::uint64_t installs = 0;  // how many snapshots were installed
  std::optional<Snapshot> snapshot;

  static Bytes encode(const std::vector<std::string>& commands);
  static std::optional<std::vector<std::string>> decode(const Bytes& data);
};

}  // namespace tavrin::consensus::raft

#pragma once
// The Raft store: one LMDB file ("raft.mdb" in the data folder) with the tables "raft_log" (log
// entries by index) and "raft_meta" (the keys "vote", "committed", "purged", "machine" and
// "snapshot"), every value the compact JSON text of its record. `RaftStore` is both the log store
// and the state machine of the Raft core; its copies share the file, the state-machine record and
// the watch on which every saved cluster state is published.
//
// Every commit is durable when it returns. A write is one transaction and never half-done: an
// append stores all of its entries or none; a snapshot and the state-machine record that goes
// with it are stored together. Applying a batch, building a snapshot and installing one each copy,
// change and save the state-machine record; they run one at a time, so none undoes another.
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "tavrin/common/error.hpp"
#include "tavrin/consensus/raft/storage.hpp"
#include "tavrin/consensus/raft/types.hpp"
#include "tavrin/consensus/state/agreed.hpp"
#include "tavrin/consensus/state/apply.hpp"
#include "tavrin/consensus/state/raft_values.hpp"
#include "tavrin/consensus/state/signing.hpp"

namespace tavrin::consensus::store {

using namespace raft;  // the core's vocabulary

inline constexpr std::string_view kRaftStoreFileName = "raft.mdb";

// The state-machine record and the stored snapshot are the cluster state's own records.
using consensus::state::Machine;
using consensus::state::StoredSnapshot;

// A watch on the cluster state: always holds the `Agreed` of the current record. Receivers learn
// of every change after the value they last looked at.
class AgreedWatch {
 public:
  explicit AgreedWatch(consensus::state::Agreed initial);
  void publish(consensus::state::Agreed value);
  // The current value and its version (1 for the initial value, one more per publication).
  std::pair<std::shared_ptr<const consensus::state::Agreed>, std::uint64_t> current() const;
  // Waits until the version passes `seen`, at most `timeout`; the value and version, or nothing.
  std::optional<std::pair<std::shared_ptr<const consensus::state::Agreed>, std::uint64_t>>
  wait_after(std::uint64_t seen, std::chrono::milliseconds timeout) const;
  // Calls `notice` once, on the publishing thread, after the next publication; the number takes
  // it back with `drop_notice` (a notice already called is gone by itself).
  std::uint64_t on_next_change(std::function<void()> notice) const;
  void drop_notice(std::uint64_t number) const;

 private:
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  mutable std::map<std::uint64_t, std::function<void()>> notices_;
  mutable std::uint64_t next_notice_ = 1;
  std::shared_ptr<const consensus::state::Agreed> value_;
  std::uint64_t version_ = 1;
};

class AgreedReceiver {
 public:
  explicit AgreedReceiver(std::shared_ptr<const AgreedWatch> watch);
  // The latest value, without marking it seen.
  std::shared_ptr<const consensus::state::Agreed> latest() const;
  // Whether a value newer than the last one seen was published.
  bool has_changed() const;
  // The latest value, marked seen.
  std::shared_ptr<const consensus::state::Agreed> take();
  // Waits for a value newer than the last one seen (at most `timeout`) and marks it seen.
  std::shared_ptr<const consensus::state::Agreed> wait_changed(std::chrono::milliseconds timeout);
  // The watch's notice of its next publication (AgreedWatch::on_next_change).
  std::uint64_t on_next_change(std::function<void()> notice) const {
    return watch_->on_next_change(std::move(notice));
  }
  void drop_notice(std::uint64_t number) const { watch_->drop_notice(number); }

 private:
  std::shared_ptr<const AgreedWatch> watch_;
  std::uint64_t seen_;
};

// The open LMDB file, shared by every handle on it. One process opens a store file at a time.
class RaftDb;

struct RaftDbOptions {
  // The largest size the file may grow to; a write that needs more fails with a storage error.
  std::size_t map_size = std::size_t{4} << 30;
};

// Opens the file (creating a missing one as an empty store).
[[nodiscard]] Result<std::shared_ptr<RaftDb>> open_raft_db(const std::filesystem::path& file,
                                                           const RaftDbOptions& options = {});

// What the node service keeps besides the store: the file and a receiver of the cluster state,
// positioned at the state loaded at open.
struct RaftStateFeed {
  std::shared_ptr<RaftDb> db;
  AgreedReceiver agreed;
};

class RaftStore;
struct OpenedRaftStore;

// Creates the two tables when missing and loads the state-machine record (the empty one when none
// is stored). Nothing else is written. `cluster_id` is handed to the command apply.
[[nodiscard]] Result<OpenedRaftStore> open_raft_storage(
    std::shared_ptr<RaftDb> db, std::optional<ClusterId> cluster_id,
    consensus::state::ApplyServices services = {});
// open_raft_db, then open_raft_storage.
[[nodiscard]] Result<OpenedRaftStore> open_raft_store(const std::filesystem::path& file,
                                                      std::optional<ClusterId> cluster_id,
                                                      consensus::state::ApplyServices services = {},
                                                      const RaftDbOptions& options = {});

class RaftStore final : public LogStore, public StateMachine {
 public:
  struct Shared;
  explicit RaftStore(std::shared_ptr<Shared> shared);
  RaftStore(const RaftStore&) = default;
  RaftStore& operator=(const RaftStore&) = default;

  // ---- log store ----
  [[nodiscard]] StorageResult<std::optional<Vote>> read_vote() override;
  // A stored null reads as no mark.
  [[nodiscard]] StorageResult<std::optional<LogId>> read_committed() override;
  [[nodiscard]] StorageResult<LogState> read_log_state() override;
  // An entry whose log id names another index than the one it is stored under is a read failure.
  [[nodiscard]] StorageResult<std::vector<Entry>> read_log_entries(std::uint64_t start,
                                                                   std::uint64_t end) override;
  [[nodiscard]] StorageResult<void> write_vote(const Vote& vote) override;
  [[nodiscard]] StorageResult<void> write_committed(const std::optional<LogId>& committed) override;
  [[nodiscard]] StorageResult<void> append_log_entries(std::span<const Entry> entries) override;
  [[nodiscard]] StorageResult<void> truncate_log_from(const LogId& from) override;
  // The mark is committed first, then the entries are removed in a second transaction.
  [[nodiscard]] StorageResult<void> purge_log_through(const LogId& upto) override;
  // The purge mark alone (a stored null is a read failure).
  [[nodiscard]] StorageResult<std::optional<LogId>> read_purged();

  // ---- state machine ----
  AppliedState read_applied_state() override;
  [[nodiscard]] StorageResult<void> apply_log_entries(std::span<const Entry> entries) override;
  [[nodiscard]] StorageResult<Snapshot> build_cluster_snapshot() override;
  [[nodiscard]] StorageResult<std::optional<Snapshot>> read_current_snapshot() override;
  [[nodiscard]] StorageResult<void> install_cluster_snapshot(const SnapshotMeta& meta,
                                                             const Bytes& data) override;

  // A handle for a snapshot build in another thread: a copy sharing everything.
  RaftStore new_snapshot_builder() const { return *this; }

  // ---- the record ----
  Machine current_machine() const;
  // Stores `m`, then makes it the current record and publishes its `Agreed`.
  [[nodiscard]] StorageResult<void> save_machine(Machine m);
  AgreedReceiver subscribe() const;
  const std::shared_ptr<RaftDb>& db() const;
  const std::optional<ClusterId>& cluster_id() const;

 private:
  std::shared_ptr<Shared> shared_;
};

struct OpenedRaftStore {
  RaftStore store;
  RaftStateFeed feed;
};

}  // namespace tavrin::consensus::store

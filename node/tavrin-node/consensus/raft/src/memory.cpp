/*
 * Keeps a Raft log with its vote and marks, and a state machine of string commands, in memory.
 * Whatever changes them fails with an I/O error while fail_writes is set, and disk_full picks
 * which error; reads ignore both switches. apply_log_entries turns entries into the command list,
 * build_cluster_snapshot encodes that list, and install_cluster_snapshot decodes such bytes to
 * replace the whole state.
 */
#include "tavrin/consensus/raft/memory.hpp"

#include <boost/endian/conversion.hpp>

namespace tavrin::consensus::raft {

namespace {
// A full store also carries an error of kind Capacity, which tells it apart from writes that are
// merely switched off.
StorageError write_failure(ErrorSubject subject, bool full) {
  if (full)
    return StorageError::io(std::move(subject), ErrorVerb::Write,
                            ErrorChain::of("MemoryStoreError", "no space left on the device"),
                            Error(ErrorKind::Capacity, "no space left on the device"));
  return StorageError::io(std::move(subject), ErrorVerb::Write,
                          ErrorChain::of("MemoryStoreError", "writes are switched off"));
}
}  // namespace

// Callers run this before they touch a field, so a refused write leaves the log, the vote and the
// marks as they were.
StorageResult<void> MemLogStore::check_write(ErrorSubject subject) const {
  if (fail_writes) return std::unexpected(write_failure(std::move(subject), disk_full));
  return {};
}

StorageResult<std::optional<Vote>> MemLogStore::read_vote() { return vote; }
StorageResult<std::optional<LogId>> MemLogStore::read_committed() { return committed; }

StorageResult<LogState> MemLogStore::read_log_state() {
  // Both ids start at the purge mark, so a log emptied by a purge still reports where it ended.
  LogState s{purged, purged};
  if (!entries.empty()) s.last_log_id = entries.rbegin()->second.log_id;
  return s;
}

StorageResult<std::vector<Entry>> MemLogStore::read_log_entries(std::uint64_t start,
                                                                std::uint64_t end) {
  std::vector<Entry> out;
  // The range is half open: with entries 4 to 9, start 3 and end 6 give entries 4 and 5. Missing
  // indexes are skipped without an error.
  for (auto it = entries.lower_bound(start); it != entries.end() && it->first < end; ++it)
    out.push_back(it->second);
  return out;
}

StorageResult<void> MemLogStore::write_vote(const Vote& v) {
  if (auto r = check_write(ErrorSubject::store()); !r) return r;
  vote = v;
  return {};
}

StorageResult<void> MemLogStore::write_committed(const std::optional<LogId>& c) {
  if (auto r = check_write(ErrorSubject::store()); !r) return r;
  committed = c;
  return {};
}

StorageResult<void> MemLogStore::append_log_entries(std::span<const Entry> es) {
  if (auto r = check_write(ErrorSubject::logs()); !r) return r;
  // An entry at an index already present replaces the old one.
  for (const auto& e : es) entries[e.log_id.index] = e;
  return {};
}

StorageResult<void> MemLogStore::truncate_log_from(const LogId& from) {
  if (auto r = check_write(ErrorSubject::logs()); !r) return r;
  // The entry at from goes too: entries 3, 4 and 5 cut from 4 leave 3.
  entries.erase(entries.lower_bound(from.index), entries.end());
  return {};
}

StorageResult<void> MemLogStore::purge_log_through(const LogId& upto) {
  if (auto r = check_write(ErrorSubject::store()); !r) return r;
  purged = upto;
  // upper_bound makes the purge include upto itself.
  entries.erase(entries.begin(), entries.upper_bound(upto.index));
  return {};
}

AppliedState MemStateMachine::read_applied_state() { return {last_applied, membership}; }

StorageResult<void> MemStateMachine::apply_log_entries(std::span<const Entry> es) {
  if (fail_writes) return std::unexpected(write_failure(ErrorSubject::store(), disk_full));
  for (const auto& e : es) {
    // The mark moves for blank and membership entries as well, though they add no command.
    last_applied = e.log_id;
    if (const auto* n = std::get_if<Normal>(&e.payload))
      commands.push_back(n->command);
    else if (const auto* m = e.membership())
      membership = {e.log_id, *m};
  }
  return {};
}

StorageResult<Snapshot> MemStateMachine::build_cluster_snapshot() {
  if (fail_writes) return std::unexpected(write_failure(ErrorSubject::store(), disk_full));
  Snapshot s;
  s.meta.last_log_id = last_applied;
  s.meta.last_membership = membership;
  // With index 7 applied, the first snapshot is "7-1" and a second one at the same index is "7-2",
  // so the ids differ.
  s.meta.snapshot_id =
      std::to_string(last_applied ? last_applied->index : 0) + "-" + std::to_string(snapshots + 1);
  s.data = encode(commands);
  ++snapshots;
  snapshot = s;
  return s;
}

StorageResult<std::optional<Snapshot>> MemStateMachine::read_current_snapshot() { return snapshot; }

StorageResult<void> MemStateMachine::install_cluster_snapshot(const SnapshotMeta& meta,
                                                              const Bytes& data) {
  // Decoding comes before the first change, so data that do not read leave the current state in
  // place.
  auto decoded = decode(data);
  if (!decoded)
    return std::unexpected(StorageError::io(
        ErrorSubject::of_snapshot(
            SnapshotSignature{meta.last_log_id, meta.last_membership.log_id, meta.snapshot_id}),
        ErrorVerb::Read, ErrorChain::of("MemoryStoreError", "the snapshot data do not read")));
  if (fail_writes) return std::unexpected(write_failure(ErrorSubject::store(), disk_full));
  snapshot = Snapshot{meta, data};
  last_applied = meta.last_log_id;
  membership = meta.last_membership;
  commands = std::move(*decoded);
  ++installs;
  return {};
}

// Writes a four-byte little-endian length before the bytes of a command: "ab" becomes 2, 0, 0, 0,
// 'a', 'b'.
Bytes MemStateMachine::encode(const std::vector<std::string>& cs) {
  Bytes out;
  for (const auto& c : cs) {
    std::uint8_t n[4];
    boost::endian::store_little_u32(n, static_cast<std::uint32_t>(c.size()));
    out.insert(out.end(), n, n + 4);
    out.insert(out.end(), c.begin(), c.end());
  }
  return out;
}

// Reverses encode. Empty data give an empty list, and a cut-off length or command gives nullopt.
// The bounds are tested on the bytes left, as p plus a large length could wrap where std::size_t
// is narrow.
std::optional<std::vector<std::string>> MemStateMachine::decode(const Bytes& data) {
  std::vector<std::string> out;
  std::size_t p = 0;
  while (p < data.size()) {
    if (data.size() - p < 4) return std::nullopt;
    const std::uint32_t n = boost::endian::load_little_u32(&data[p]);
    p += 4;
    if (data.size() - p < n) return std::nullopt;
    out.emplace_back(reinterpret_cast<const char*>(&data[p]), n);
    p += n;
  }
  return out;
}

}  // namespace tavrin::consensus::raft

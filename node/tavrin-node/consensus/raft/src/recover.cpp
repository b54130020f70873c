/*
 * Rebuilds the state a node starts from out of its log store and state machine, and brings the two
 * into agreement on the way. Committed entries are applied first, then a log that ends too early
 * is purged, and only then are the remaining entries loaded, since both steps can move the bounds
 * of the log. It writes to storage as well as reading it, and the first storage error ends it.
 */
#include "tavrin/consensus/raft/storage.hpp"

#include <string>

namespace tavrin::consensus::raft {

namespace {

// Most entries per apply call. Replaying 0 to 149 takes [0, 64), [64, 128) and [128, 150).
constexpr std::uint64_t kChunk = 64;

StorageError missing(std::uint64_t index) {
  return StorageError::io(
      ErrorSubject::log_index(index), ErrorVerb::Read,
      ErrorChain::of("LogIndexNotFound", "the log has no entry at index " + std::to_string(index)));
}

// Reads entries [start, end) and requires every one of them, in order.
StorageResult<std::vector<Entry>> read_exact(LogStore& log, std::uint64_t start,
                                             std::uint64_t end) {
  auto entries = log.read_log_entries(start, end);
  if (!entries) return std::unexpected(entries.error());
  // Finds a hole: for [5, 8) a result of 5, 7 fails at i = 1 and reports index 6.
  for (std::size_t i = 0; i < entries->size(); ++i)
    if ((*entries)[i].log_id.index != start + i) return std::unexpected(missing(start + i));
  // Finds a short result: 5, 6 for [5, 8) reports index 7.
  if (entries->size() != end - start) return std::unexpected(missing(start + entries->size()));
  return entries;
}

}  // namespace

StorageResult<InitialState> recover(LogStore& log, StateMachine& machine) {
  InitialState st;
  auto vote = log.read_vote();
  if (!vote) return std::unexpected(vote.error());
  st.vote = vote->value_or(Vote{});
  auto committed = log.read_committed();
  if (!committed) return std::unexpected(committed.error());
  auto state = log.read_log_state();
  if (!state) return std::unexpected(state.error());
  AppliedState applied = machine.read_applied_state();

  std::optional<LogId> commit = *committed;
  // An empty optional compares below any value, so a missing commit mark is raised too. What was
  // applied must have been committed.
  if (commit < applied.last_applied) commit = applied.last_applied;

  // Apply again what was committed but not yet applied.
  if (applied.last_applied < commit) {
    std::uint64_t s = applied.last_applied ? applied.last_applied->index + 1 : 0;
    std::uint64_t last = commit->index;
    while (s <= last) {
      std::uint64_t e = std::min(s + kChunk, last + 1);
      auto chunk = read_exact(log, s, e);
      if (!chunk) return std::unexpected(chunk.error());
      if (auto r = machine.apply_log_entries(*chunk); !r) return std::unexpected(r.error());
      s = e;
    }
    // Applying moved the position and may have changed the membership, so the copies read earlier
    // are stale.
    applied = machine.read_applied_state();
    state = log.read_log_state();
    if (!state) return std::unexpected(state.error());
  }

  // A log that ends below the applied position (a snapshot installed before its purge).
  if (applied.last_applied && state->last_log_id < applied.last_applied) {
    if (auto r = log.purge_log_through(*applied.last_applied); !r)
      return std::unexpected(r.error());
    // With the log ending at 10 and 50 applied, both marks become 50, so first and end below are
    // both 51 and nothing is loaded.
    state->purged = applied.last_applied;
    state->last_log_id = applied.last_applied;
  }

  // The whole log after the purge mark; every index must hold its entry.
  std::uint64_t first = state->purged ? state->purged->index + 1 : 0;
  std::uint64_t end = state->last_log_id ? state->last_log_id->index + 1 : 0;
  for (std::uint64_t s = first; s < end; s += 4096) {
    auto chunk = read_exact(log, s, std::min(end, s + 4096));
    if (!chunk) return std::unexpected(chunk.error());
    for (auto& e : *chunk) st.entries.push_back(std::move(e));
  }
  if (state->purged && !st.entries.empty() && st.entries.front().log_id.index != first)
    return std::unexpected(missing(first));

  auto snap = machine.read_current_snapshot();
  if (!snap) return std::unexpected(snap.error());
  // Purged entries can no longer be read from the log, so a snapshot has to stand in for them.
  if (!*snap && state->purged) {
    auto built = machine.build_cluster_snapshot();
    if (!built) return std::unexpected(built.error());
    *snap = std::move(*built);
  }
  if (*snap) st.snapshot = std::make_shared<const Snapshot>(std::move(**snap));

  st.committed = commit;
  st.purged = state->purged;
  st.last_applied = applied.last_applied;
  st.applied_membership = applied.membership;
  return st;
}

}  // namespace tavrin::consensus::raft

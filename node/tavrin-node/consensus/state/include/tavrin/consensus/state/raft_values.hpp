#pragma once
// What the Raft store keeps of the cluster state besides the log: the state-machine record under
// "machine" (the applied position, the membership in force and the state itself) and the stored
// snapshot under "snapshot". The log positions, votes and memberships in them are the Raft
// core's own records (tavrin/consensus/raft/types.hpp).
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "tavrin/consensus/raft/types.hpp"

#include "tavrin/consensus/state/agreed.hpp"

namespace tavrin::consensus::state {

// The state-machine record, kept whole in memory and stored whole under "machine".
struct Machine {
  std::optional<consensus::raft::LogId> last_applied;
  consensus::raft::LoggedMembership membership;  // in force after the applied entries
  Agreed agreed = empty_cluster_state();
  std::uint64_t snapshots = 0;  // how many snapshots this member has built
  friend bool operator==(const Machine&, const Machine&) = default;
};
void write_json(json::Writer& w, const Machine& v);
[[nodiscard]] Result<void> read_json(json::Reader& r, Machine& v);
// The record's compact JSON text, and its reading (one whole document).
std::string machine_to_json(const Machine& m);
[[nodiscard]] Result<Machine> parse_machine_json(std::string_view text);

// The name of the next snapshot built from `m`: "<index of last_applied or 0>-<snapshots + 1>".
std::string next_snapshot_id(const Machine& m);

// The record under "snapshot": the meta and the JSON text of a whole `Agreed`.
struct StoredSnapshot {
  consensus::raft::SnapshotMeta meta;
  Bytes data;
  friend bool operator==(const StoredSnapshot&, const StoredSnapshot&) = default;
};
void write_json(json::Writer& w, const StoredSnapshot& v);
[[nodiscard]] Result<void> read_json(json::Reader& r, StoredSnapshot& v);
std::string stored_snapshot_to_json(const StoredSnapshot& s);
[[nodiscard]] Result<StoredSnapshot> parse_stored_snapshot_json(std::string_view text);

}  // namespace tavrin::consensus::state

// The Raft store's state-machine record and stored snapshot as tables.
#include "tavrin/consensus/state/raft_values.hpp"

#include "tavrin/consensus/raft/wire.hpp"

#include "tavrin/common/json_record.hpp"

namespace tavrin::consensus::state {

namespace {
using json::field;
// Only last_applied is marked Optional, because a machine that has applied nothing has no value
// for it; next_snapshot_id handles the same case.
constexpr auto kMachine = json::record(
    "struct Machine", field<&Machine::last_applied>("last_applied", json::Need::Optional),
    field<&Machine::membership>("membership"), field<&Machine::agreed>("agreed"),
    field<&Machine::snapshots>("snapshots"));
constexpr auto kStoredSnapshot =
    json::record("struct StoredSnapshot", field<&StoredSnapshot::meta>("meta"),
                 field<&StoredSnapshot::data>("data"));
}  // namespace

TAVRIN_JSON_BY_TABLE(Machine, kMachine)
TAVRIN_JSON_BY_TABLE(StoredSnapshot, kStoredSnapshot)

std::string machine_to_json(const Machine& m) { return json::to_json(m); }
Result<Machine> parse_machine_json(std::string_view text) { return json::from_json<Machine>(text); }

// Joins the last applied index and the number of the coming snapshot: index 42 with 3 snapshots
// gives "42-4", and a fresh machine "0-1". Nothing is counted up here, so a second call gives the
// same id until the caller raises snapshots.
std::string next_snapshot_id(const Machine& m) {
  return std::to_string(m.last_applied ? m.last_applied->index : 0) + "-" +
         std::to_string(m.snapshots + 1);
}

std::string stored_snapshot_to_json(const StoredSnapshot& s) { return json::to_json(s); }
Result<StoredSnapshot> parse_stored_snapshot_json(std::string_view text) {
  return json::from_json<StoredSnapshot>(text);
}

}  // namespace tavrin::consensus::state

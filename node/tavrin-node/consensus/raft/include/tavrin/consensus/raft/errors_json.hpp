#pragma once
// The error values of the Raft core in JSON, as a member writes them into a call answer and the
// caller reads them back. Values with kinds are a bare name for a kind without content or an
// object with the kind's name as its one key; records are objects (or arrays of their values);
// a nullable field may be missing; unknown members are skipped.
#include "tavrin/common/json.hpp"

#include "tavrin/consensus/raft/errors.hpp"

namespace tavrin::consensus::raft {

#define TAVRIN_RAFT_JSON(T)                     \
  void write_json(json::Writer& w, const T& v); \
  [[nodiscard]] Result<void> read_json(json::Reader& r, T& v);
TAVRIN_RAFT_JSON(ErrorChain)
TAVRIN_RAFT_JSON(SnapshotSignature)
TAVRIN_RAFT_JSON(ErrorSubject)
TAVRIN_RAFT_JSON(ErrorVerb)
TAVRIN_RAFT_JSON(Bound)
TAVRIN_RAFT_JSON(StorageError)
TAVRIN_RAFT_JSON(SnapshotSegmentId)
TAVRIN_RAFT_JSON(SnapshotMismatch)
TAVRIN_RAFT_JSON(Fatal)
// {"Fatal": ...}; the call's own refusal ("APIError") is refused: append and vote calls have none.
TAVRIN_RAFT_JSON(RaftError)
// {"Fatal": ...} or {"APIError": {"SnapshotMismatch": {"expect": .., "got": ..}}}.
TAVRIN_RAFT_JSON(SnapshotError)

namespace violation {
// Beside the alternatives of the variant, where argument-dependent lookup finds them.
TAVRIN_RAFT_JSON(Violation)
}  // namespace violation
#undef TAVRIN_RAFT_JSON

// The cause of a storage failure as it travels: `kind` names the kind of the underlying error
// (for instance "StorageError"), `message` its text, `cause` the error below it (its kind name
// dropped).
StorageError storage_io_error(ErrorSubject subject, ErrorVerb verb, std::string kind,
                              std::string message, std::optional<ErrorChain> cause = std::nullopt);

}  // namespace tavrin::consensus::raft

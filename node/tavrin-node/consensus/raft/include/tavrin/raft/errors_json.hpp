#pragma once
// Reading the error values of the Raft core back from the JSON text in which a member wrote them
// into a call answer (wire.hpp writes them). Values with kinds are read as a bare name for a kind
// without content or as an object with the kind's name as its one key; records in object or array
// form; a nullable field may be missing; unknown members are skipped.
#include <tavrin/common/json.hpp>

#include <tavrin/raft/errors.hpp>

namespace tavrin::raft {

Result<void> read_json(json::Reader& r, ErrorChain& v);
Result<void> read_json(json::Reader& r, SnapshotSignature& v);
Result<void> read_json(json::Reader& r, ErrorSubject& v);
Result<void> read_json(json::Reader& r, ErrorVerb& v);
Result<void> read_json(json::Reader& r, Bound& v);
Result<void> read_json(json::Reader& r, Violation& v);
Result<void> read_json(json::Reader& r, StorageError& v);
Result<void> read_json(json::Reader& r, Fatal& v);
// {"Fatal": ...}; the call's own refusal ("APIError") is refused: append and vote calls have none.
Result<void> read_json(json::Reader& r, RaftError& v);
// {"Fatal": ...} or {"APIError": {"SnapshotMismatch": {"expect": .., "got": ..}}}.
Result<void> read_json(json::Reader& r, SnapshotError& v);

void write_json(json::Writer& w, const RaftError& v);

// The cause of a storage failure as it travels: `kind` names the kind of the underlying error
// (for instance "StorageError"), `message` its text, `cause` the error below it (its kind name
// dropped).
StorageError storage_io_error(ErrorSubject subject, ErrorVerb verb, std::string kind, std::string message,
                              std::optional<ErrorChain> cause = std::nullopt);

}  // namespace tavrin::raft

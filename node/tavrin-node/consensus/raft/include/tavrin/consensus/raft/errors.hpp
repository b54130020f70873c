#pragma once
// The error values of the Raft core: storage failures, the halt of a core, the refusals of a
// snapshot call and of client writes. Storage failures and halts travel between members in call
// answers, so their shape is fixed.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "tavrin/common/error.hpp"
#include "tavrin/consensus/raft/types.hpp"

namespace tavrin::consensus::raft {

// An error with its cause: the kind's name, its message and the context added on the way up.
struct ErrorChain {
  std::optional<std::string> typ;
  std::string msg;
  std::shared_ptr<const ErrorChain> source;
  std::vector<std::string> context;
  std::optional<std::string> backtrace;

  static ErrorChain of(std::string type, std::string message) {
    ErrorChain e;
    e.typ = std::move(type);
    e.msg = std::move(message);
    return e;
  }
};

struct SnapshotSignature {
  std::optional<LogId> last_log_id;
  std::optional<LogId> last_membership_log_id;
  std::string snapshot_id;
  friend bool operator==(const SnapshotSignature&, const SnapshotSignature&) = default;
};

// What a storage failure concerns.
struct ErrorSubject {
  enum class Kind { Store, Vote, Logs, Log, LogIndex, Apply, StateMachine, Snapshot, None };
  Kind kind = Kind::None;
  LogId log_id;                               // Log, Apply
  std::uint64_t index = 0;                    // LogIndex
  std::optional<SnapshotSignature> snapshot;  // Snapshot (may name none)

  static ErrorSubject store() { return {Kind::Store, {}, 0, {}}; }
  static ErrorSubject logs() { return {Kind::Logs, {}, 0, {}}; }
  static ErrorSubject log_index(std::uint64_t i) { return {Kind::LogIndex, {}, i, {}}; }
  static ErrorSubject of_snapshot(std::optional<SnapshotSignature> s) {
    return {Kind::Snapshot, {}, 0, std::move(s)};
  }
};

enum class ErrorVerb { Read, Write, Seek, Delete };

struct Bound {
  enum class Kind { Unbounded, Included, Excluded };
  Kind kind = Kind::Unbounded;
  std::uint64_t value = 0;
};

// The consistency checks a store may refuse an operation with.
namespace violation {
struct VoteNotAscending {
  Vote curr, to;
};
struct NonIncrementalVote {
  Vote curr, to;
};
struct DirtyLog {
  LogId higher_index_log_id, lower_index_log_id;
};
struct LogIndexNotFound {
  std::uint64_t want = 0;
  std::optional<std::uint64_t> got;
};
struct RangeEmpty {
  std::optional<std::uint64_t> start, end;
};
struct RangeNotHalfOpen {
  Bound start, end;
};
struct LogsEmpty {};
struct StoreLogsEmpty {};
struct LogsNonConsecutive {
  std::optional<LogId> prev;
  LogId next;
};
struct ApplyNonConsecutive {
  std::optional<LogId> prev;
  LogId next;
};
struct AppliedWontConflict {
  std::optional<LogId> last_applied;
  LogId first_conflict_log_id;
};
struct PurgeNonApplied {
  std::optional<LogId> last_applied;
  LogId purge_upto;
};
}  // namespace violation

using Violation =
    std::variant<violation::VoteNotAscending, violation::NonIncrementalVote, violation::DirtyLog,
                 violation::LogIndexNotFound, violation::RangeEmpty, violation::RangeNotHalfOpen,
                 violation::LogsEmpty, violation::StoreLogsEmpty, violation::LogsNonConsecutive,
                 violation::ApplyNonConsecutive, violation::AppliedWontConflict,
                 violation::PurgeNonApplied>;

struct DefensiveError {
  ErrorSubject subject;
  Violation violation;
  std::optional<std::string> backtrace;
};

struct StorageIoError {
  ErrorSubject subject;
  ErrorVerb verb = ErrorVerb::Read;
  ErrorChain source;
  std::optional<std::string> backtrace;
  // What the member's own store said of the failure, for its own decisions; not sent to others
  // (a peer reads the defaults): the kind, and the system's error number of a failed system call.
  ErrorKind kind = ErrorKind::Failed;
  int os_error = 0;
};

// A failure of the Raft store: a refused consistency check, or a read or write that failed.
struct StorageError {
  std::variant<DefensiveError, StorageIoError> error;

  static StorageError io(ErrorSubject subject, ErrorVerb verb, ErrorChain source) {
    return {StorageIoError{std::move(subject), verb, std::move(source), std::nullopt}};
  }
  // A read or write that failed with the error `cause` of the layer below.
  static StorageError io(ErrorSubject subject, ErrorVerb verb, ErrorChain source,
                         const Error& cause) {
    return {StorageIoError{std::move(subject), verb, std::move(source), std::nullopt, cause.kind,
                           cause.os_error}};
  }
  // Whether the store ran out of room: its disk is full (or its quota used up), or its file
  // reached the largest size it may have.
  bool out_of_space() const;
  std::string message() const;
};

// The halt of a Raft core: after it, every call it serves fails with this value. A core halted by a
// storage failure is started again from its storage once the failed work succeeds (runner.hpp).
struct Fatal {
  enum class Kind { StorageError, Panicked, Stopped };
  Kind kind = Kind::Stopped;
  std::optional<StorageError> storage;  // Kind::StorageError

  static Fatal stopped() { return {Kind::Stopped, std::nullopt}; }
  static Fatal of(StorageError e) { return {Kind::StorageError, std::move(e)}; }
  std::string message() const;
};

// The error side of an append-entries or vote answer: always a halt.
struct RaftError {
  Fatal fatal;
  std::string message() const { return fatal.message(); }
};

struct SnapshotSegmentId {
  std::string id;
  std::uint64_t offset = 0;
  friend bool operator==(const SnapshotSegmentId&, const SnapshotSegmentId&) = default;
};

struct SnapshotMismatch {
  SnapshotSegmentId expect, got;
};

// The error side of an install-snapshot answer: a halt, or a chunk that does not continue the
// snapshot being received.
struct SnapshotError {
  std::variant<Fatal, SnapshotMismatch> error;
  std::string message() const;
};

// The failure of a call to another member, as the calling core sees it.
struct RpcError {
  enum class Kind { Unreachable, Network, Remote };
  Kind kind = Kind::Network;
  ErrorChain error;                     // Unreachable, Network
  RaftId target = 0;                    // Remote: the member that answered with an error
  std::optional<SnapshotError> remote;  // Remote: its error (a halt, or a snapshot mismatch)
};

// Why a client write or a membership change was not taken.
struct WriteError {
  enum class Kind {
    ForwardToLeader,  // this node does not lead; `leader_id`/`leader_node` name the leader if known
    InProgress,       // another membership change has not finished
    BadMembership,    // the change asked for is not allowed (see `text`)
    TooLarge,         // the command does not fit in one call to a member
    Fatal,            // the core has halted
  };
  Kind kind = Kind::ForwardToLeader;
  std::optional<RaftId> leader_id;
  std::optional<NodeAddr> leader_node;
  std::string text;
  std::optional<consensus::raft::Fatal> fatal;

  std::string message() const;
};

}  // namespace tavrin::consensus::raft

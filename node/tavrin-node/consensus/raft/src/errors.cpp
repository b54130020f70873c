/*
 * Words the core's error values as English sentences. Local helpers render the parts (log id,
 * subject, verb, cause chain) and the message() methods join them; an error that wraps a Fatal
 * passes on that Fatal's message, which in turn includes the text of its storage failure. A failed
 * consistency check is shown with its JSON text, so this code also depends on the record writers
 * of wire.hpp.
 */
#include "tavrin/consensus/raft/errors.hpp"

#include <cerrno>

#include "tavrin/consensus/raft/wire.hpp"

namespace tavrin::consensus::raft {

namespace {

// Term, node id and index joined by dashes: term 3, node 7, index 42 gives "3-7-42".
std::string log_id_text(const std::optional<LogId>& id) {
  if (!id) return "none";
  return std::to_string(id->leader_id.term) + "-" + std::to_string(id->leader_id.node_id) + "-" +
         std::to_string(id->index);
}

std::string subject_text(const ErrorSubject& s) {
  using K = ErrorSubject::Kind;
  switch (s.kind) {
    case K::Store: return "the store";
    case K::Vote: return "the vote";
    case K::Logs: return "the log";
    case K::Log: return "the log entry " + log_id_text(s.log_id);
    case K::LogIndex: return "the log at index " + std::to_string(s.index);
    case K::Apply: return "the apply of " + log_id_text(s.log_id);
    case K::StateMachine: return "the state machine";
    case K::Snapshot:
      return s.snapshot ? "the snapshot " + s.snapshot->snapshot_id : std::string("a snapshot");
    case K::None: return "nothing";
  }
  // The switch has no default label, so a compiler can warn when a new kind gets no case; this
  // line serves only values outside the enumeration.
  return "?";
}

const char* verb_text(ErrorVerb v) {
  switch (v) {
    case ErrorVerb::Read: return "read";
    case ErrorVerb::Write: return "write";
    case ErrorVerb::Seek: return "seek";
    case ErrorVerb::Delete: return "delete";
  }
  return "?";
}

// Recurses down the causes, each nested in the parentheses of the one above: "a (b (c))". Only
// `msg` is shown; the kind names, context and backtrace are left out.
std::string chain_text(const ErrorChain& c) {
  std::string s = c.msg;
  if (c.source) s += " (" + chain_text(*c.source) + ")";
  return s;
}

}  // namespace

std::string StorageError::message() const {
  if (const auto* io = std::get_if<StorageIoError>(&error))
    return std::string("failed to ") + verb_text(io->verb) + " " + subject_text(io->subject) +
           " (" + chain_text(io->source) + ")";
  const auto& d = std::get<DefensiveError>(error);
  std::string v;
  // Wrapped in a StorageError again so that the text carries the "Defensive" tag around the
  // record.
  wire::write(v, StorageError{d});
  return "a consistency check of " + subject_text(d.subject) + " failed (" + v + ")";
}

bool StorageError::out_of_space() const {
  const auto* io = std::get_if<StorageIoError>(&error);
  // A failed consistency check never counts as a full disk. A used-up quota (EDQUOT) does, as
  // freeing space cures it too.
  return io &&
         (io->kind == ErrorKind::Capacity || io->os_error == ENOSPC || io->os_error == EDQUOT);
}

std::string Fatal::message() const {
  switch (kind) {
    case Kind::Stopped: return "raft has stopped";
    case Kind::Panicked: return "raft has failed";
    case Kind::StorageError: {
      const std::string cause = storage ? storage->message() : std::string("unknown");
      if (storage && storage->out_of_space())
        return "the disk is full: free some space; raft waits and tries its store again until it "
               "works (" +
               cause + ")";
      return "raft has stopped on a storage failure: it waits and tries its store again until it "
             "works (" +
             cause + ")";
    }
  }
  return "raft has stopped";
}

std::string SnapshotError::message() const {
  if (const auto* f = std::get_if<Fatal>(&error)) return f->message();
  const auto& m = std::get<SnapshotMismatch>(error);
  return "snapshot chunk out of order: expected " + m.expect.id + " at " +
         std::to_string(m.expect.offset) + ", got " + m.got.id + " at " +
         std::to_string(m.got.offset);
}

std::string WriteError::message() const {
  switch (kind) {
    case Kind::ForwardToLeader:
      // The address is added only when the leader's node record is known; the id alone is enough
      // for this answer.
      if (leader_id)
        return "this node does not lead: send the write to the leader (node " +
               std::to_string(*leader_id) + (leader_node ? " at " + leader_node->addr : "") + ")";
      return "this node does not lead and knows no leader yet: try again";
    case Kind::InProgress:
    case Kind::BadMembership:
    case Kind::TooLarge: return text;
    case Kind::Fatal: return fatal ? fatal->message() : std::string("raft has stopped");
  }
  return text;
}

}  // namespace tavrin::consensus::raft

#include <tavrin/raft/wire.hpp>

#include <cstdio>

#include <tavrin/common/json.hpp>

namespace tavrin::raft::wire {
namespace {

void num(std::string& out, std::uint64_t v) { out += std::to_string(v); }

void str(std::string& out, const std::string& s) { out += tavrin::json::quote(s); }

void opt_str(std::string& out, const std::optional<std::string>& s) {
  if (s) str(out, *s);
  else out += "null";
}

void write_subject(std::string& out, const ErrorSubject& s) {
  using K = ErrorSubject::Kind;
  switch (s.kind) {
    case K::Store: out += "\"Store\""; return;
    case K::Vote: out += "\"Vote\""; return;
    case K::Logs: out += "\"Logs\""; return;
    case K::StateMachine: out += "\"StateMachine\""; return;
    case K::None: out += "\"None\""; return;
    case K::Log: out += "{\"Log\":"; write(out, s.log_id); out += '}'; return;
    case K::Apply: out += "{\"Apply\":"; write(out, s.log_id); out += '}'; return;
    case K::LogIndex: out += "{\"LogIndex\":"; num(out, s.index); out += '}'; return;
    case K::Snapshot:
      out += "{\"Snapshot\":";
      if (!s.snapshot) {
        out += "null";
      } else {
        out += "{\"last_log_id\":";
        write(out, s.snapshot->last_log_id);
        out += ",\"last_membership_log_id\":";
        write(out, s.snapshot->last_membership_log_id);
        out += ",\"snapshot_id\":";
        str(out, s.snapshot->snapshot_id);
        out += '}';
      }
      out += '}';
      return;
  }
}

const char* verb_name(ErrorVerb v) {
  switch (v) {
    case ErrorVerb::Read: return "Read";
    case ErrorVerb::Write: return "Write";
    case ErrorVerb::Seek: return "Seek";
    case ErrorVerb::Delete: return "Delete";
  }
  return "Read";
}

void opt_num(std::string& out, const std::optional<std::uint64_t>& v) {
  if (v) num(out, *v);
  else out += "null";
}

void bound(std::string& out, const Bound& b) {
  switch (b.kind) {
    case Bound::Kind::Unbounded: out += "\"Unbounded\""; return;
    case Bound::Kind::Included: out += "{\"Included\":"; break;
    case Bound::Kind::Excluded: out += "{\"Excluded\":"; break;
  }
  num(out, b.value);
  out += '}';
}

void write_violation(std::string& out, const Violation& v) {
  namespace vi = violation;
  std::visit(
      [&](const auto& x) {
        using T = std::decay_t<decltype(x)>;
        auto two_votes = [&](const char* name, const Vote& a, const Vote& b) {
          out += "{\""; out += name; out += "\":{\"curr\":"; write(out, a);
          out += ",\"to\":"; write(out, b); out += "}}";
        };
        auto prev_next = [&](const char* name, const std::optional<LogId>& p, const LogId& n) {
          out += "{\""; out += name; out += "\":{\"prev\":"; write(out, p);
          out += ",\"next\":"; write(out, n); out += "}}";
        };
        if constexpr (std::is_same_v<T, vi::VoteNotAscending>) two_votes("VoteNotAscending", x.curr, x.to);
        else if constexpr (std::is_same_v<T, vi::NonIncrementalVote>) two_votes("NonIncrementalVote", x.curr, x.to);
        else if constexpr (std::is_same_v<T, vi::DirtyLog>) {
          out += "{\"DirtyLog\":{\"higher_index_log_id\":"; write(out, x.higher_index_log_id);
          out += ",\"lower_index_log_id\":"; write(out, x.lower_index_log_id); out += "}}";
        } else if constexpr (std::is_same_v<T, vi::LogIndexNotFound>) {
          out += "{\"LogIndexNotFound\":{\"want\":"; num(out, x.want);
          out += ",\"got\":"; opt_num(out, x.got); out += "}}";
        } else if constexpr (std::is_same_v<T, vi::RangeEmpty>) {
          out += "{\"RangeEmpty\":{\"start\":"; opt_num(out, x.start);
          out += ",\"end\":"; opt_num(out, x.end); out += "}}";
        } else if constexpr (std::is_same_v<T, vi::RangeNotHalfOpen>) {
          out += "{\"RangeNotHalfOpen\":{\"start\":"; bound(out, x.start);
          out += ",\"end\":"; bound(out, x.end); out += "}}";
        } else if constexpr (std::is_same_v<T, vi::LogsEmpty>) out += "\"LogsEmpty\"";
        else if constexpr (std::is_same_v<T, vi::StoreLogsEmpty>) out += "\"StoreLogsEmpty\"";
        else if constexpr (std::is_same_v<T, vi::LogsNonConsecutive>) prev_next("LogsNonConsecutive", x.prev, x.next);
        else if constexpr (std::is_same_v<T, vi::ApplyNonConsecutive>) prev_next("ApplyNonConsecutive", x.prev, x.next);
        else if constexpr (std::is_same_v<T, vi::AppliedWontConflict>) {
          out += "{\"AppliedWontConflict\":{\"last_applied\":"; write(out, x.last_applied);
          out += ",\"first_conflict_log_id\":"; write(out, x.first_conflict_log_id); out += "}}";
        } else if constexpr (std::is_same_v<T, vi::PurgeNonApplied>) {
          out += "{\"PurgeNonApplied\":{\"last_applied\":"; write(out, x.last_applied);
          out += ",\"purge_upto\":"; write(out, x.purge_upto); out += "}}";
        }
      },
      v);
}

std::uint64_t digits(std::uint64_t v) {
  std::uint64_t n = 1;
  while (v >= 10) { v /= 10; ++n; }
  return n;
}

}  // namespace

void write(std::string& out, const LeaderId& v) {
  out += "{\"term\":"; num(out, v.term);
  out += ",\"node_id\":"; num(out, v.node_id);
  out += '}';
}

void write(std::string& out, const LogId& v) {
  out += "{\"leader_id\":"; write(out, v.leader_id);
  out += ",\"index\":"; num(out, v.index);
  out += '}';
}

void write(std::string& out, const std::optional<LogId>& v) {
  if (v) write(out, *v);
  else out += "null";
}

void write(std::string& out, const Vote& v) {
  out += "{\"leader_id\":"; write(out, v.leader_id);
  out += ",\"committed\":"; out += v.committed ? "true" : "false";
  out += '}';
}

void write(std::string& out, const Membership& v) {
  out += "{\"configs\":[";
  bool first = true;
  for (const auto& c : v.configs) {
    if (!first) out += ',';
    first = false;
    out += '[';
    bool f2 = true;
    for (RaftId id : c) {
      if (!f2) out += ',';
      f2 = false;
      num(out, id);
    }
    out += ']';
  }
  out += "],\"nodes\":{";
  first = true;
  for (const auto& [id, node] : v.nodes) {
    if (!first) out += ',';
    first = false;
    out += '"'; num(out, id); out += "\":{\"addr\":"; str(out, node.addr); out += '}';
  }
  out += "}}";
}

void write(std::string& out, const LoggedMembership& v) {
  out += "{\"log_id\":"; write(out, v.log_id);
  out += ",\"membership\":"; write(out, v.membership);
  out += '}';
}

void write(std::string& out, const Entry& v) {
  out += "{\"log_id\":"; write(out, v.log_id);
  out += ",\"payload\":";
  if (std::holds_alternative<Blank>(v.payload)) {
    out += "\"Blank\"";
  } else if (const auto* n = std::get_if<Normal>(&v.payload)) {
    out += "{\"Normal\":"; out += n->command; out += '}';
  } else {
    out += "{\"Membership\":"; write(out, std::get<Membership>(v.payload)); out += '}';
  }
  out += '}';
}

void write(std::string& out, const SnapshotMeta& v) {
  out += "{\"last_log_id\":"; write(out, v.last_log_id);
  out += ",\"last_membership\":"; write(out, v.last_membership);
  out += ",\"snapshot_id\":"; str(out, v.snapshot_id);
  out += '}';
}

void write_bytes(std::string& out, const Bytes& v) {
  out += '[';
  for (std::size_t i = 0; i < v.size(); ++i) {
    if (i) out += ',';
    num(out, v[i]);
  }
  out += ']';
}

void write(std::string& out, const AppendEntriesRequest& v) {
  out += "{\"vote\":"; write(out, v.vote);
  out += ",\"prev_log_id\":"; write(out, v.prev_log_id);
  out += ",\"entries\":[";
  for (std::size_t i = 0; i < v.entries.size(); ++i) {
    if (i) out += ',';
    write(out, v.entries[i]);
  }
  out += "],\"leader_commit\":"; write(out, v.leader_commit);
  out += '}';
}

void write(std::string& out, const AppendEntriesResponse& v) {
  using K = AppendEntriesResponse::Kind;
  switch (v.kind) {
    case K::Success: out += "\"Success\""; return;
    case K::Conflict: out += "\"Conflict\""; return;
    case K::PartialSuccess: out += "{\"PartialSuccess\":"; write(out, v.matching); out += '}'; return;
    case K::HigherVote: out += "{\"HigherVote\":"; write(out, v.vote); out += '}'; return;
  }
}

void write(std::string& out, const VoteRequest& v) {
  out += "{\"vote\":"; write(out, v.vote);
  out += ",\"last_log_id\":"; write(out, v.last_log_id);
  out += '}';
}

void write(std::string& out, const VoteResponse& v) {
  out += "{\"vote\":"; write(out, v.vote);
  out += ",\"vote_granted\":"; out += v.vote_granted ? "true" : "false";
  out += ",\"last_log_id\":"; write(out, v.last_log_id);
  out += '}';
}

void write(std::string& out, const InstallSnapshotRequest& v) {
  out += "{\"vote\":"; write(out, v.vote);
  out += ",\"meta\":"; write(out, v.meta);
  out += ",\"offset\":"; num(out, v.offset);
  out += ",\"data\":"; write_bytes(out, v.data);
  out += ",\"done\":"; out += v.done ? "true" : "false";
  out += '}';
}

void write(std::string& out, const InstallSnapshotResponse& v) {
  out += "{\"vote\":"; write(out, v.vote); out += '}';
}

void write(std::string& out, const ErrorChain& v) {
  out += "{\"typ\":"; opt_str(out, v.typ);
  out += ",\"msg\":"; str(out, v.msg);
  out += ",\"source\":";
  if (v.source) write(out, *v.source);
  else out += "null";
  out += ",\"context\":[";
  for (std::size_t i = 0; i < v.context.size(); ++i) {
    if (i) out += ',';
    str(out, v.context[i]);
  }
  out += "],\"backtrace\":"; opt_str(out, v.backtrace);
  out += '}';
}

void write(std::string& out, const StorageError& v) {
  if (const auto* io = std::get_if<StorageIoError>(&v.error)) {
    out += "{\"IO\":{\"source\":{\"subject\":"; write_subject(out, io->subject);
    out += ",\"verb\":\""; out += verb_name(io->verb);
    out += "\",\"source\":"; write(out, io->source);
    out += ",\"backtrace\":"; opt_str(out, io->backtrace);
    out += "}}}";
  } else {
    const auto& d = std::get<DefensiveError>(v.error);
    out += "{\"Defensive\":{\"source\":{\"subject\":"; write_subject(out, d.subject);
    out += ",\"violation\":"; write_violation(out, d.violation);
    out += ",\"backtrace\":"; opt_str(out, d.backtrace);
    out += "}}}";
  }
}

void write(std::string& out, const Fatal& v) {
  switch (v.kind) {
    case Fatal::Kind::Panicked: out += "\"Panicked\""; return;
    case Fatal::Kind::Stopped: out += "\"Stopped\""; return;
    case Fatal::Kind::StorageError:
      out += "{\"StorageError\":";
      if (v.storage) write(out, *v.storage);
      else out += "null";
      out += '}';
      return;
  }
}

void write(std::string& out, const SnapshotError& v) {
  if (const auto* f = std::get_if<Fatal>(&v.error)) {
    out += "{\"Fatal\":"; write(out, *f); out += '}';
    return;
  }
  const auto& m = std::get<SnapshotMismatch>(v.error);
  out += "{\"APIError\":{\"SnapshotMismatch\":{\"expect\":{\"id\":"; str(out, m.expect.id);
  out += ",\"offset\":"; num(out, m.expect.offset);
  out += "},\"got\":{\"id\":"; str(out, m.got.id);
  out += ",\"offset\":"; num(out, m.got.offset);
  out += "}}}}";
}

std::uint64_t entry_size(const Entry& e) {
  thread_local std::string s;
  s.clear();
  write(s, e);
  return s.size();
}

std::uint64_t bytes_size(const std::uint8_t* data, std::size_t n) {
  std::uint64_t size = 2 + (n ? n - 1 : 0);
  for (std::size_t i = 0; i < n; ++i) size += digits(data[i]);
  return size;
}

}  // namespace tavrin::raft::wire

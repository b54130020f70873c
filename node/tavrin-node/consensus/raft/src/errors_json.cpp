#include <tavrin/raft/errors_json.hpp>

#include <span>

#include <tavrin/common/json_io.hpp>
#include <tavrin/raft/wire.hpp>

namespace tavrin::raft {

using json::Need;
using json::Reader;

namespace {

enum class Form : std::uint8_t { Unit, Content };

// A value with kinds: a bare string for a kind without content, or an object whose one key is the
// kind's name. `read_content(i)` reads the content of kind i at the reader's position.
template <class F>
Result<std::size_t> read_kinds(Reader& r, std::string_view what, std::span<const std::string_view> names,
                               std::span<const Form> forms, F&& read_content) {
  auto lookup = [&](std::string_view name) {
    std::size_t i = 0;
    while (i < names.size() && names[i] != name) ++i;
    return i;
  };
  if (r.kind() == json::Tok::String) {
    std::string name = r.peek_text();
    r.advance();
    std::size_t i = lookup(name);
    if (i == names.size()) return std::unexpected(r.error_at_last(json::unknown_variant(name, names)));
    if (forms[i] == Form::Unit) return i;
    return std::unexpected(r.error_at_last("invalid type: unit variant, expected a variant with content"));
  }
  if (r.kind() != json::Tok::BeginObject) return std::unexpected(r.invalid_type(what));
  if (auto b = r.begin_object(what); !b) return std::unexpected(b.error());
  auto key = r.next_key();
  if (!key) return std::unexpected(key.error());
  if (!*key) return std::unexpected(r.error_at_last("invalid value: an empty map, expected " + std::string(what)));
  std::size_t i = lookup(**key);
  if (i == names.size()) return std::unexpected(r.error_at_last(json::unknown_variant(**key, names)));
  if (forms[i] == Form::Unit) {
    if (auto n = r.null(); !n) return std::unexpected(n.error());
  } else if (auto c = read_content(i); !c) {
    return std::unexpected(c.error());
  }
  auto end = r.next_key();
  if (!end) return std::unexpected(end.error());
  if (*end)
    return std::unexpected(r.error_at_last("invalid length: a map of more than one key, expected " + std::string(what)));
  return i;
}

constexpr std::string_view kSubjects[] = {"Store", "Vote", "Logs", "Log", "LogIndex", "Apply", "StateMachine", "Snapshot", "None"};
constexpr Form kSubjectForms[] = {Form::Unit,    Form::Unit, Form::Unit,    Form::Content, Form::Content,
                                  Form::Content, Form::Unit, Form::Content, Form::Unit};
constexpr ErrorSubject::Kind kSubjectKinds[] = {
    ErrorSubject::Kind::Store, ErrorSubject::Kind::Vote,         ErrorSubject::Kind::Logs,
    ErrorSubject::Kind::Log,   ErrorSubject::Kind::LogIndex,     ErrorSubject::Kind::Apply,
    ErrorSubject::Kind::StateMachine, ErrorSubject::Kind::Snapshot, ErrorSubject::Kind::None};
constexpr std::string_view kVerbs[] = {"Read", "Write", "Seek", "Delete"};
constexpr Form kVerbForms[] = {Form::Unit, Form::Unit, Form::Unit, Form::Unit};
constexpr std::string_view kBounds[] = {"Unbounded", "Included", "Excluded"};
constexpr Form kBoundForms[] = {Form::Unit, Form::Content, Form::Content};
constexpr std::string_view kViolations[] = {
    "VoteNotAscending",   "NonIncrementalVote",  "DirtyLog",           "LogIndexNotFound",
    "RangeEmpty",         "RangeNotHalfOpen",    "LogsEmpty",          "StoreLogsEmpty",
    "LogsNonConsecutive", "ApplyNonConsecutive", "AppliedWontConflict", "PurgeNonApplied"};
constexpr Form kViolationForms[] = {Form::Content, Form::Content, Form::Content, Form::Content,
                                    Form::Content, Form::Content, Form::Unit,    Form::Unit,
                                    Form::Content, Form::Content, Form::Content, Form::Content};
constexpr std::string_view kStorageErrors[] = {"Defensive", "IO"};
constexpr Form kStorageErrorForms[] = {Form::Content, Form::Content};
constexpr std::string_view kFatals[] = {"StorageError", "Panicked", "Stopped"};
constexpr Form kFatalForms[] = {Form::Content, Form::Unit, Form::Unit};
constexpr std::string_view kFailures[] = {"APIError", "Fatal"};
constexpr Form kFailureForms[] = {Form::Content, Form::Content};
constexpr std::string_view kApiErrors[] = {"SnapshotMismatch"};
constexpr Form kApiErrorForms[] = {Form::Content};

template <class A, class B>
Result<void> read_pair(Reader& r, std::size_t kind, std::string_view fa, std::string_view fb, A& a, B& b, Need na,
                       Need nb) {
  using json::read_json;
  using raft::read_json;
  return json::read_record(r, "struct variant Violation::" + std::string(kViolations[kind]), {{fa, na}, {fb, nb}},
                           [&](std::size_t i) { return i == 0 ? read_json(r, a) : read_json(r, b); });
}

Result<void> read_segment(Reader& r, SnapshotSegmentId& v) {
  return json::read_record(r, "struct SnapshotSegmentId", {{"id"}, {"offset"}}, [&](std::size_t i) {
    return i == 0 ? json::read_json(r, v.id) : json::read_json(r, v.offset);
  });
}

}  // namespace

Result<void> read_json(Reader& r, ErrorChain& v) {
  v = ErrorChain{};
  return json::read_record(r, "struct ErrorChain",
                           {{"typ", Need::Optional}, {"msg"}, {"source", Need::Optional}, {"context"},
                            {"backtrace", Need::Optional}},
                           [&](std::size_t i) -> Result<void> {
                             switch (i) {
                               case 0: return json::read_json(r, v.typ);
                               case 1: return json::read_json(r, v.msg);
                               case 2: {
                                 if (r.at_null()) return r.advance(), v.source.reset(), Result<void>{};
                                 ErrorChain cause;
                                 if (auto ok = read_json(r, cause); !ok) return ok;
                                 v.source = std::make_shared<const ErrorChain>(std::move(cause));
                                 return {};
                               }
                               case 3: return json::read_json(r, v.context);
                               default: return json::read_json(r, v.backtrace);
                             }
                           });
}

Result<void> read_json(Reader& r, SnapshotSignature& v) {
  v = SnapshotSignature{};
  return json::read_record(r, "struct SnapshotSignature",
                           {{"last_log_id", Need::Optional}, {"last_membership_log_id", Need::Optional}, {"snapshot_id"}},
                           [&](std::size_t i) -> Result<void> {
                             switch (i) {
                               case 0: return json::read_json(r, v.last_log_id);
                               case 1: return json::read_json(r, v.last_membership_log_id);
                               default: return json::read_json(r, v.snapshot_id);
                             }
                           });
}

Result<void> read_json(Reader& r, ErrorSubject& v) {
  ErrorSubject out;
  auto i = read_kinds(r, "enum ErrorSubject", kSubjects, kSubjectForms, [&](std::size_t k) -> Result<void> {
    switch (k) {
      case 3:
      case 5: return read_json(r, out.log_id);
      case 4: return json::read_json(r, out.index);
      default: {
        if (r.at_null()) return r.advance(), Result<void>{};
        SnapshotSignature s;
        if (auto ok = read_json(r, s); !ok) return ok;
        out.snapshot = std::move(s);
        return {};
      }
    }
  });
  if (!i) return std::unexpected(i.error());
  out.kind = kSubjectKinds[*i];
  v = std::move(out);
  return {};
}

Result<void> read_json(Reader& r, ErrorVerb& v) {
  auto i = read_kinds(r, "enum ErrorVerb", kVerbs, kVerbForms, [](std::size_t) { return Result<void>{}; });
  if (!i) return std::unexpected(i.error());
  v = static_cast<ErrorVerb>(*i);
  return {};
}

Result<void> read_json(Reader& r, Bound& v) {
  Bound out;
  auto i = read_kinds(r, "enum Bound", kBounds, kBoundForms, [&](std::size_t) { return json::read_json(r, out.value); });
  if (!i) return std::unexpected(i.error());
  out.kind = static_cast<Bound::Kind>(*i);
  v = out;
  return {};
}

Result<void> read_json(Reader& r, Violation& v) {
  Violation out;
  constexpr Need R = Need::Required, O = Need::Optional;
  auto i = read_kinds(r, "enum Violation", kViolations, kViolationForms, [&](std::size_t k) -> Result<void> {
    namespace vi = violation;
    auto take = [&](auto x, auto&& read) -> Result<void> {
      auto ok = read(x);
      out = std::move(x);
      return ok;
    };
    switch (k) {
      case 0: return take(vi::VoteNotAscending{}, [&](auto& x) { return read_pair(r, k, "curr", "to", x.curr, x.to, R, R); });
      case 1: return take(vi::NonIncrementalVote{}, [&](auto& x) { return read_pair(r, k, "curr", "to", x.curr, x.to, R, R); });
      case 2:
        return take(vi::DirtyLog{}, [&](auto& x) {
          return read_pair(r, k, "higher_index_log_id", "lower_index_log_id", x.higher_index_log_id, x.lower_index_log_id, R, R);
        });
      case 3: return take(vi::LogIndexNotFound{}, [&](auto& x) { return read_pair(r, k, "want", "got", x.want, x.got, R, O); });
      case 4: return take(vi::RangeEmpty{}, [&](auto& x) { return read_pair(r, k, "start", "end", x.start, x.end, O, O); });
      case 5: return take(vi::RangeNotHalfOpen{}, [&](auto& x) { return read_pair(r, k, "start", "end", x.start, x.end, R, R); });
      case 8: return take(vi::LogsNonConsecutive{}, [&](auto& x) { return read_pair(r, k, "prev", "next", x.prev, x.next, O, R); });
      case 9: return take(vi::ApplyNonConsecutive{}, [&](auto& x) { return read_pair(r, k, "prev", "next", x.prev, x.next, O, R); });
      case 10:
        return take(vi::AppliedWontConflict{}, [&](auto& x) {
          return read_pair(r, k, "last_applied", "first_conflict_log_id", x.last_applied, x.first_conflict_log_id, O, R);
        });
      default:
        return take(vi::PurgeNonApplied{}, [&](auto& x) {
          return read_pair(r, k, "last_applied", "purge_upto", x.last_applied, x.purge_upto, O, R);
        });
    }
  });
  if (!i) return std::unexpected(i.error());
  if (*i == 6) out = violation::LogsEmpty{};
  if (*i == 7) out = violation::StoreLogsEmpty{};
  v = std::move(out);
  return {};
}

Result<void> read_json(Reader& r, StorageError& v) {
  StorageError out;
  auto i = read_kinds(r, "enum StorageError", kStorageErrors, kStorageErrorForms, [&](std::size_t k) -> Result<void> {
    std::string name = "struct variant StorageError::" + std::string(kStorageErrors[k]);
    if (k == 0) {
      DefensiveError d;
      auto ok = json::read_record(r, name, {{"source"}}, [&](std::size_t) {
        return json::read_record(r, "struct DefensiveError", {{"subject"}, {"violation"}, {"backtrace", Need::Optional}},
                                 [&](std::size_t f) -> Result<void> {
                                   if (f == 0) return read_json(r, d.subject);
                                   if (f == 1) return read_json(r, d.violation);
                                   return json::read_json(r, d.backtrace);
                                 });
      });
      out.error = std::move(d);
      return ok;
    }
    StorageIoError io;
    auto ok = json::read_record(r, name, {{"source"}}, [&](std::size_t) {
      return json::read_record(r, "struct StorageIoError",
                               {{"subject"}, {"verb"}, {"source"}, {"backtrace", Need::Optional}},
                               [&](std::size_t f) -> Result<void> {
                                 if (f == 0) return read_json(r, io.subject);
                                 if (f == 1) return read_json(r, io.verb);
                                 if (f == 2) return read_json(r, io.source);
                                 return json::read_json(r, io.backtrace);
                               });
    });
    out.error = std::move(io);
    return ok;
  });
  if (!i) return std::unexpected(i.error());
  v = std::move(out);
  return {};
}

Result<void> read_json(Reader& r, Fatal& v) {
  Fatal out;
  auto i = read_kinds(r, "enum Fatal", kFatals, kFatalForms, [&](std::size_t) -> Result<void> {
    StorageError s;
    if (auto ok = read_json(r, s); !ok) return ok;
    out.storage = std::move(s);
    return {};
  });
  if (!i) return std::unexpected(i.error());
  out.kind = *i == 0 ? Fatal::Kind::StorageError : *i == 1 ? Fatal::Kind::Panicked : Fatal::Kind::Stopped;
  v = std::move(out);
  return {};
}

Result<void> read_json(Reader& r, RaftError& v) {
  RaftError out;
  auto i = read_kinds(r, "enum RaftError", kFailures, kFailureForms, [&](std::size_t k) -> Result<void> {
    if (k == 0) return std::unexpected(r.error_at_last("invalid value: this call has no refusal of its own"));
    return read_json(r, out.fatal);
  });
  if (!i) return std::unexpected(i.error());
  v = std::move(out);
  return {};
}

Result<void> read_json(Reader& r, SnapshotError& v) {
  SnapshotError out;
  auto i = read_kinds(r, "enum SnapshotError", kFailures, kFailureForms, [&](std::size_t k) -> Result<void> {
    if (k == 1) {
      Fatal f;
      auto ok = read_json(r, f);
      out.error = std::move(f);
      return ok;
    }
    SnapshotMismatch m;
    auto inner = read_kinds(r, "enum SnapshotApiError", kApiErrors, kApiErrorForms, [&](std::size_t) {
      return json::read_record(r, "struct SnapshotMismatch", {{"expect"}, {"got"}}, [&](std::size_t f) {
        return f == 0 ? read_segment(r, m.expect) : read_segment(r, m.got);
      });
    });
    if (!inner) return std::unexpected(inner.error());
    out.error = std::move(m);
    return {};
  });
  if (!i) return std::unexpected(i.error());
  v = std::move(out);
  return {};
}

void write_json(json::Writer& w, const RaftError& v) {
  std::string s = "{\"Fatal\":";
  wire::write(s, v.fatal);
  s += '}';
  w.raw_value(s);
}

StorageError storage_io_error(ErrorSubject subject, ErrorVerb verb, std::string kind, std::string message,
                              std::optional<ErrorChain> cause) {
  ErrorChain chain;
  chain.typ = std::move(kind);
  chain.msg = std::move(message);
  if (cause) {
    ErrorChain c = std::move(*cause);
    c.typ.reset();
    chain.source = std::make_shared<const ErrorChain>(std::move(c));
  }
  return StorageError::io(std::move(subject), verb, std::move(chain));
}

}  // namespace tavrin::raft

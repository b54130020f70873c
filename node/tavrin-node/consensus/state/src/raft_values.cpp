#include "tavrin/consensus/raft_values.hpp"

namespace tavrin::consensus {

using json::Need;
using json::Reader;
using json::Writer;
using json::read_json;
using json::write_json;

namespace {

enum class Form : std::uint8_t { Unit, Newtype, Struct };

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
    return std::unexpected(r.error_at_last(forms[i] == Form::Newtype
                                               ? "invalid type: unit variant, expected newtype variant"
                                               : "invalid type: unit variant, expected struct variant"));
  }
  if (r.kind() != json::Tok::BeginObject) return std::unexpected(r.error_at_peek("expected value"));
  if (auto b = r.begin_object(what); !b) return std::unexpected(b.error());
  auto key = r.next_key();
  if (!key) return std::unexpected(key.error());
  if (!*key) return std::unexpected(r.error_at_last("expected value"));
  std::size_t i = lookup(**key);
  if (i == names.size()) return std::unexpected(r.error_at_last(json::unknown_variant(**key, names)));
  if (forms[i] == Form::Unit) {
    if (auto n = r.null(); !n) return std::unexpected(n.error());
  } else if (auto c = read_content(i); !c) {
    return std::unexpected(c.error());
  }
  auto end = r.next_key();
  if (!end) return std::unexpected(end.error());
  if (*end) return std::unexpected(r.error_at_last("expected value"));
  return i;
}

template <class F>
void write_kind(Writer& w, std::string_view name, F&& content) {
  w.begin_object();
  w.key(name);
  content();
  w.end_object();
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Log positions and votes

void write_json(Writer& w, const LeaderId& v) {
  w.begin_object();
  w.key("term"), w.u64(v.term);
  w.key("node_id"), w.u64(v.node_id);
  w.end_object();
}
Result<void> read_json(Reader& r, LeaderId& v) {
  return json::read_record(r, "struct LeaderId", {{"term"}, {"node_id"}}, [&](std::size_t i) {
    return i == 0 ? read_json(r, v.term) : read_json(r, v.node_id);
  });
}
void write_json(Writer& w, const LogId& v) {
  w.begin_object();
  w.key("leader_id"), write_json(w, v.leader_id);
  w.key("index"), w.u64(v.index);
  w.end_object();
}
Result<void> read_json(Reader& r, LogId& v) {
  return json::read_record(r, "struct LogId", {{"leader_id"}, {"index"}}, [&](std::size_t i) {
    return i == 0 ? read_json(r, v.leader_id) : read_json(r, v.index);
  });
}
void write_json(Writer& w, const Vote& v) {
  w.begin_object();
  w.key("leader_id"), write_json(w, v.leader_id);
  w.key("committed"), w.boolean(v.committed);
  w.end_object();
}
Result<void> read_json(Reader& r, Vote& v) {
  return json::read_record(r, "struct Vote", {{"leader_id"}, {"committed"}}, [&](std::size_t i) {
    return i == 0 ? read_json(r, v.leader_id) : read_json(r, v.committed);
  });
}

void write_json(Writer& w, const StoredMembership& v) {
  w.begin_object();
  w.key("log_id"), write_json(w, v.log_id);
  w.key("membership"), w.value(v.membership);
  w.end_object();
}
Result<void> read_json(Reader& r, StoredMembership& v) {
  v = StoredMembership{};
  return json::read_record(r, "struct StoredMembership", {{"log_id", Need::Optional}, {"membership"}},
                           [&](std::size_t i) -> Result<void> {
                             if (i == 0) return read_json(r, v.log_id);
                             return json::assign(r.any(), v.membership);
                           });
}

// ---------------------------------------------------------------------------------------------
// Machine and snapshots

Machine empty_machine() { return Machine{}; }

void write_json(Writer& w, const Machine& v) {
  w.begin_object();
  w.key("last_applied"), write_json(w, v.last_applied);
  w.key("membership"), write_json(w, v.membership);
  w.key("agreed"), write_json(w, v.agreed);
  w.key("snapshots"), w.u64(v.snapshots);
  w.end_object();
}
Result<void> read_json(Reader& r, Machine& v) {
  v = Machine{};
  return json::read_record(r, "struct Machine",
                           {{"last_applied", Need::Optional}, {"membership"}, {"agreed"}, {"snapshots"}},
                           [&](std::size_t i) -> Result<void> {
                             switch (i) {
                               case 0: return read_json(r, v.last_applied);
                               case 1: return read_json(r, v.membership);
                               case 2: return read_json(r, v.agreed);
                               default: return read_json(r, v.snapshots);
                             }
                           });
}
std::string save_machine_json(const Machine& m) { return json::to_json(m); }
Result<Machine> read_machine(std::string_view text) { return json::from_json<Machine>(text); }

std::string next_snapshot_id(const Machine& m) {
  return std::to_string(m.last_applied ? m.last_applied->index : 0) + "-" + std::to_string(m.snapshots + 1);
}

void write_json(Writer& w, const SnapshotMeta& v) {
  w.begin_object();
  w.key("last_log_id"), write_json(w, v.last_log_id);
  w.key("last_membership"), write_json(w, v.last_membership);
  w.key("snapshot_id"), w.string(v.snapshot_id);
  w.end_object();
}
Result<void> read_json(Reader& r, SnapshotMeta& v) {
  v = SnapshotMeta{};
  return json::read_record(r, "struct SnapshotMeta",
                           {{"last_log_id", Need::Optional}, {"last_membership"}, {"snapshot_id"}},
                           [&](std::size_t i) -> Result<void> {
                             switch (i) {
                               case 0: return read_json(r, v.last_log_id);
                               case 1: return read_json(r, v.last_membership);
                               default: return read_json(r, v.snapshot_id);
                             }
                           });
}
void write_json(Writer& w, const StoredSnapshot& v) {
  w.begin_object();
  w.key("meta"), write_json(w, v.meta);
  w.key("data"), w.bytes(v.data);
  w.end_object();
}
Result<void> read_json(Reader& r, StoredSnapshot& v) {
  v = StoredSnapshot{};
  return json::read_record(r, "struct StoredSnapshot", {{"meta"}, {"data"}}, [&](std::size_t i) {
    return i == 0 ? read_json(r, v.meta) : read_json(r, v.data);
  });
}

Result<Vote> decode_vote(std::string_view text) { return json::from_json<Vote>(text); }
Result<std::optional<LogId>> decode_committed(std::string_view text) {
  return json::from_json<std::optional<LogId>>(text);
}
Result<LogId> decode_purged(std::string_view text) { return json::from_json<LogId>(text); }
Result<StoredSnapshot> decode_snapshot(std::string_view text) { return json::from_json<StoredSnapshot>(text); }

// ---------------------------------------------------------------------------------------------
// Error values

bool operator==(const ErrorChain& a, const ErrorChain& b) {
  bool same_source = (a.source && b.source) ? *a.source == *b.source : a.source == b.source;
  return same_source && a.typ == b.typ && a.msg == b.msg && a.context == b.context && a.backtrace == b.backtrace;
}

void write_json(Writer& w, const ErrorChain& v) {
  w.begin_object();
  w.key("typ"), write_json(w, v.typ);
  w.key("msg"), w.string(v.msg);
  w.key("source");
  if (v.source)
    write_json(w, *v.source);
  else
    w.null();
  w.key("context"), w.string_list(v.context);
  w.key("backtrace"), write_json(w, v.backtrace);
  w.end_object();
}
Result<void> read_json(Reader& r, ErrorChain& v) {
  v = ErrorChain{};
  return json::read_record(r, "struct ErrorChain",
                           {{"typ", Need::Optional}, {"msg"}, {"source", Need::Optional}, {"context"},
                            {"backtrace", Need::Optional}},
                           [&](std::size_t i) -> Result<void> {
                             switch (i) {
                               case 0: return read_json(r, v.typ);
                               case 1: return read_json(r, v.msg);
                               case 2: {
                                 if (r.at_null()) return r.advance(), v.source.reset(), Result<void>{};
                                 ErrorChain cause;
                                 if (auto ok = read_json(r, cause); !ok) return ok;
                                 v.source = std::make_shared<const ErrorChain>(std::move(cause));
                                 return {};
                               }
                               case 3: return read_json(r, v.context);
                               default: return read_json(r, v.backtrace);
                             }
                           });
}

void write_json(Writer& w, const SnapshotMark& v) {
  w.begin_object();
  w.key("last_log_id"), write_json(w, v.last_log_id);
  w.key("last_membership_log_id"), write_json(w, v.last_membership_log_id);
  w.key("snapshot_id"), w.string(v.snapshot_id);
  w.end_object();
}
Result<void> read_json(Reader& r, SnapshotMark& v) {
  v = SnapshotMark{};
  return json::read_record(r, "struct SnapshotMark",
                           {{"last_log_id", Need::Optional}, {"last_membership_log_id", Need::Optional}, {"snapshot_id"}},
                           [&](std::size_t i) -> Result<void> {
                             switch (i) {
                               case 0: return read_json(r, v.last_log_id);
                               case 1: return read_json(r, v.last_membership_log_id);
                               default: return read_json(r, v.snapshot_id);
                             }
                           });
}

namespace {
constexpr std::string_view kSubjects[] = {"Store", "Vote", "Logs", "Log", "LogIndex", "Apply", "StateMachine", "Snapshot", "None"};
constexpr Form kSubjectForms[] = {Form::Unit, Form::Unit, Form::Unit, Form::Newtype, Form::Newtype,
                                  Form::Newtype, Form::Unit, Form::Newtype, Form::Unit};
constexpr std::string_view kVerbs[] = {"Read", "Write", "Seek", "Delete"};
constexpr Form kVerbForms[] = {Form::Unit, Form::Unit, Form::Unit, Form::Unit};
constexpr std::string_view kBounds[] = {"Unbounded", "Included", "Excluded"};
constexpr Form kBoundForms[] = {Form::Unit, Form::Newtype, Form::Newtype};
constexpr std::string_view kViolations[] = {
    "VoteNotAscending", "NonIncrementalVote", "DirtyLog",            "LogIndexNotFound",
    "RangeEmpty",       "RangeNotHalfOpen",   "LogsEmpty",           "StoreLogsEmpty",
    "LogsNonConsecutive", "ApplyNonConsecutive", "AppliedWontConflict", "PurgeNonApplied"};
constexpr Form kViolationForms[] = {Form::Struct, Form::Struct, Form::Struct, Form::Struct, Form::Struct, Form::Struct,
                                    Form::Unit,   Form::Unit,   Form::Struct, Form::Struct, Form::Struct, Form::Struct};
constexpr std::string_view kStoreFailures[] = {"Defensive", "IO"};
constexpr Form kStoreFailureForms[] = {Form::Struct, Form::Struct};
constexpr std::string_view kHalts[] = {"StorageError", "Panicked", "Stopped"};
constexpr Form kHaltForms[] = {Form::Newtype, Form::Unit, Form::Unit};
constexpr std::string_view kFailures[] = {"APIError", "Fatal"};
constexpr Form kFailureForms[] = {Form::Newtype, Form::Newtype};

template <class V, std::size_t... I>
V variant_at(std::size_t i, std::index_sequence<I...>) {
  V out;
  ((i == I ? (out = std::variant_alternative_t<I, V>{}, 0) : 0), ...);
  return out;
}
template <class V>
V variant_at(std::size_t i) {
  return variant_at<V>(i, std::make_index_sequence<std::variant_size_v<V>>{});
}

// Two fields of one violation record.
template <class A, class B>
Result<void> read_pair(Reader& r, std::size_t kind, std::string_view fa, std::string_view fb, A& a, B& b, Need na,
                       Need nb) {
  return json::read_record(r, "struct variant StoreViolation::" + std::string(kViolations[kind]), {{fa, na}, {fb, nb}},
                           [&](std::size_t i) { return i == 0 ? read_json(r, a) : read_json(r, b); });
}
template <class A, class B>
void write_pair(Writer& w, std::size_t kind, std::string_view fa, std::string_view fb, const A& a, const B& b) {
  write_kind(w, kViolations[kind], [&] {
    w.begin_object();
    w.key(fa), write_json(w, a);
    w.key(fb), write_json(w, b);
    w.end_object();
  });
}
}  // namespace

void write_json(Writer& w, const FailureSubject& v) {
  std::string_view name = kSubjects[v.index()];
  std::visit(
      [&](const auto& x) {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, subject::Log> || std::is_same_v<T, subject::Apply>)
          write_kind(w, name, [&] { write_json(w, x.id); });
        else if constexpr (std::is_same_v<T, subject::LogIndex>)
          write_kind(w, name, [&] { w.u64(x.index); });
        else if constexpr (std::is_same_v<T, subject::Snapshot>)
          write_kind(w, name, [&] { write_json(w, x.mark); });
        else
          w.string(name);
      },
      v);
}
Result<void> read_json(Reader& r, FailureSubject& v) {
  FailureSubject out;
  auto i = read_kinds(r, "enum FailureSubject", kSubjects, kSubjectForms, [&](std::size_t k) -> Result<void> {
    switch (k) {
      case 3: { subject::Log s; auto ok = read_json(r, s.id); out = s; return ok; }
      case 4: { subject::LogIndex s; auto ok = read_json(r, s.index); out = s; return ok; }
      case 5: { subject::Apply s; auto ok = read_json(r, s.id); out = s; return ok; }
      default: { subject::Snapshot s; auto ok = read_json(r, s.mark); out = s; return ok; }
    }
  });
  if (!i) return std::unexpected(i.error());
  if (kSubjectForms[*i] == Form::Unit) out = variant_at<FailureSubject>(*i);
  v = std::move(out);
  return {};
}

void write_json(Writer& w, const FailureVerb& v) { w.string(kVerbs[static_cast<int>(v)]); }
Result<void> read_json(Reader& r, FailureVerb& v) {
  auto i = read_kinds(r, "enum FailureVerb", kVerbs, kVerbForms, [](std::size_t) { return Result<void>{}; });
  if (!i) return std::unexpected(i.error());
  v = static_cast<FailureVerb>(*i);
  return {};
}

void write_json(Writer& w, const Bound& v) {
  if (v.kind == Bound::Unbounded) return w.string("Unbounded");
  write_kind(w, kBounds[v.kind], [&] { w.u64(v.index); });
}
Result<void> read_json(Reader& r, Bound& v) {
  Bound out;
  auto i = read_kinds(r, "enum Bound", kBounds, kBoundForms, [&](std::size_t) { return read_json(r, out.index); });
  if (!i) return std::unexpected(i.error());
  out.kind = static_cast<Bound::Kind>(*i);
  v = out;
  return {};
}

void write_json(Writer& w, const StoreViolation& v) {
  std::size_t k = v.index();
  std::visit(
      [&](const auto& x) {
        using T = std::decay_t<decltype(x)>;
        using namespace violation;
        if constexpr (std::is_same_v<T, VoteNotAscending> || std::is_same_v<T, NonIncrementalVote>)
          write_pair(w, k, "curr", "to", x.curr, x.to);
        else if constexpr (std::is_same_v<T, DirtyLog>)
          write_pair(w, k, "higher_index_log_id", "lower_index_log_id", x.higher_index_log_id, x.lower_index_log_id);
        else if constexpr (std::is_same_v<T, LogIndexNotFound>) write_pair(w, k, "want", "got", x.want, x.got);
        else if constexpr (std::is_same_v<T, RangeEmpty>) write_pair(w, k, "start", "end", x.start, x.end);
        else if constexpr (std::is_same_v<T, RangeNotHalfOpen>) write_pair(w, k, "start", "end", x.start, x.end);
        else if constexpr (std::is_same_v<T, LogsNonConsecutive> || std::is_same_v<T, ApplyNonConsecutive>)
          write_pair(w, k, "prev", "next", x.prev, x.next);
        else if constexpr (std::is_same_v<T, AppliedWontConflict>)
          write_pair(w, k, "last_applied", "first_conflict_log_id", x.last_applied, x.first_conflict_log_id);
        else if constexpr (std::is_same_v<T, PurgeNonApplied>)
          write_pair(w, k, "last_applied", "purge_upto", x.last_applied, x.purge_upto);
        else
          w.string(kViolations[k]);
      },
      v);
}
Result<void> read_json(Reader& r, StoreViolation& v) {
  StoreViolation out;
  constexpr Need R = Need::Required, O = Need::Optional;
  auto i = read_kinds(r, "enum StoreViolation", kViolations, kViolationForms, [&](std::size_t k) -> Result<void> {
    using namespace violation;
    switch (k) {
      case 0: { VoteNotAscending x; auto ok = read_pair(r, k, "curr", "to", x.curr, x.to, R, R); out = x; return ok; }
      case 1: { NonIncrementalVote x; auto ok = read_pair(r, k, "curr", "to", x.curr, x.to, R, R); out = x; return ok; }
      case 2: {
        DirtyLog x;
        auto ok = read_pair(r, k, "higher_index_log_id", "lower_index_log_id", x.higher_index_log_id,
                            x.lower_index_log_id, R, R);
        out = x;
        return ok;
      }
      case 3: { LogIndexNotFound x; auto ok = read_pair(r, k, "want", "got", x.want, x.got, R, O); out = x; return ok; }
      case 4: { RangeEmpty x; auto ok = read_pair(r, k, "start", "end", x.start, x.end, O, O); out = x; return ok; }
      case 5: { RangeNotHalfOpen x; auto ok = read_pair(r, k, "start", "end", x.start, x.end, R, R); out = x; return ok; }
      case 8: { LogsNonConsecutive x; auto ok = read_pair(r, k, "prev", "next", x.prev, x.next, O, R); out = x; return ok; }
      case 9: { ApplyNonConsecutive x; auto ok = read_pair(r, k, "prev", "next", x.prev, x.next, O, R); out = x; return ok; }
      case 10: {
        AppliedWontConflict x;
        auto ok = read_pair(r, k, "last_applied", "first_conflict_log_id", x.last_applied, x.first_conflict_log_id, O, R);
        out = x;
        return ok;
      }
      default: {
        PurgeNonApplied x;
        auto ok = read_pair(r, k, "last_applied", "purge_upto", x.last_applied, x.purge_upto, O, R);
        out = x;
        return ok;
      }
    }
  });
  if (!i) return std::unexpected(i.error());
  if (kViolationForms[*i] == Form::Unit) out = variant_at<StoreViolation>(*i);
  v = std::move(out);
  return {};
}

void write_json(Writer& w, const StoreCheckFailure& v) {
  w.begin_object();
  w.key("subject"), write_json(w, v.subject);
  w.key("violation"), write_json(w, v.violation);
  w.key("backtrace"), write_json(w, v.backtrace);
  w.end_object();
}
Result<void> read_json(Reader& r, StoreCheckFailure& v) {
  v = StoreCheckFailure{};
  return json::read_record(r, "struct StoreCheckFailure", {{"subject"}, {"violation"}, {"backtrace", Need::Optional}},
                           [&](std::size_t i) -> Result<void> {
                             switch (i) {
                               case 0: return read_json(r, v.subject);
                               case 1: return read_json(r, v.violation);
                               default: return read_json(r, v.backtrace);
                             }
                           });
}

void write_json(Writer& w, const StoreIoFailure& v) {
  w.begin_object();
  w.key("subject"), write_json(w, v.subject);
  w.key("verb"), write_json(w, v.verb);
  w.key("source"), write_json(w, v.source);
  w.key("backtrace"), write_json(w, v.backtrace);
  w.end_object();
}
Result<void> read_json(Reader& r, StoreIoFailure& v) {
  v = StoreIoFailure{};
  return json::read_record(r, "struct StoreIoFailure",
                           {{"subject"}, {"verb"}, {"source"}, {"backtrace", Need::Optional}},
                           [&](std::size_t i) -> Result<void> {
                             switch (i) {
                               case 0: return read_json(r, v.subject);
                               case 1: return read_json(r, v.verb);
                               case 2: return read_json(r, v.source);
                               default: return read_json(r, v.backtrace);
                             }
                           });
}

void write_json(Writer& w, const StoreFailure& v) {
  write_kind(w, kStoreFailures[v.index()], [&] {
    w.begin_object();
    w.key("source");
    std::visit([&](const auto& x) { write_json(w, x); }, v);
    w.end_object();
  });
}
Result<void> read_json(Reader& r, StoreFailure& v) {
  StoreFailure out;
  auto i = read_kinds(r, "enum StoreFailure", kStoreFailures, kStoreFailureForms, [&](std::size_t k) -> Result<void> {
    std::string name = "struct variant StoreFailure::" + std::string(kStoreFailures[k]);
    if (k == 0) {
      StoreCheckFailure f;
      auto ok = json::read_record(r, name, {{"source"}}, [&](std::size_t) { return read_json(r, f); });
      out = std::move(f);
      return ok;
    }
    StoreIoFailure f;
    auto ok = json::read_record(r, name, {{"source"}}, [&](std::size_t) { return read_json(r, f); });
    out = std::move(f);
    return ok;
  });
  if (!i) return std::unexpected(i.error());
  v = std::move(out);
  return {};
}

void write_json(Writer& w, const RaftHalt& v) {
  if (auto s = std::get_if<halt::StorageError>(&v)) return write_kind(w, "StorageError", [&] { write_json(w, s->failure); });
  w.string(kHalts[v.index()]);
}
Result<void> read_json(Reader& r, RaftHalt& v) {
  RaftHalt out;
  auto i = read_kinds(r, "enum RaftHalt", kHalts, kHaltForms, [&](std::size_t) -> Result<void> {
    halt::StorageError s;
    auto ok = read_json(r, s.failure);
    out = std::move(s);
    return ok;
  });
  if (!i) return std::unexpected(i.error());
  if (*i == 1) out = halt::Panicked{};
  if (*i == 2) out = halt::Stopped{};
  v = std::move(out);
  return {};
}

void write_json(Writer& w, const RaftFailure& v) {
  if (auto api = std::get_if<nlohmann::ordered_json>(&v.v)) return write_kind(w, "APIError", [&] { w.value(*api); });
  write_kind(w, "Fatal", [&] { write_json(w, std::get<RaftHalt>(v.v)); });
}
Result<void> read_raft_failure(Reader& r, RaftFailure& v, bool api_error_allowed) {
  RaftFailure out;
  auto i = read_kinds(r, "enum RaftFailure", kFailures, kFailureForms, [&](std::size_t k) -> Result<void> {
    if (k == 0) {
      if (!api_error_allowed) return std::unexpected(r.error_at_last("this call has no refusal of its own"));
      auto value = r.any();
      if (!value) return std::unexpected(value.error());
      out.v = std::move(*value);
      return {};
    }
    RaftHalt h;
    auto ok = read_json(r, h);
    out.v = std::move(h);
    return ok;
  });
  if (!i) return std::unexpected(i.error());
  v = std::move(out);
  return {};
}

std::string_view store_error_kind_name(StoreErrorKind k) {
  switch (k) {
    case StoreErrorKind::Json: return "JsonError";
    case StoreErrorKind::Table: return "TableError";
    case StoreErrorKind::Commit: return "CommitError";
    case StoreErrorKind::Storage: return "StorageError";
    case StoreErrorKind::Transaction: return "TransactionError";
  }
  return "StorageError";
}

StoreIoFailure store_failure(FailureSubject subject, FailureVerb verb, StoreErrorKind kind, std::string message,
                             std::optional<ErrorChain> cause) {
  ErrorChain chain;
  chain.typ = std::string(store_error_kind_name(kind));
  chain.msg = std::move(message);
  if (cause) {
    ErrorChain c = std::move(*cause);
    c.typ.reset();
    chain.source = std::make_shared<const ErrorChain>(std::move(c));
  }
  return StoreIoFailure{std::move(subject), verb, std::move(chain), std::nullopt};
}

}  // namespace tavrin::consensus

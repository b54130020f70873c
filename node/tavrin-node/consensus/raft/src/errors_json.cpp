// The error values of the Raft core as tables of the strict JSON layer.
#include "tavrin/consensus/raft/errors_json.hpp"

#include "tavrin/common/json_record.hpp"
#include "tavrin/consensus/raft/wire.hpp"

namespace tavrin::consensus::raft {

using json::Need;
using json::Reader;
using json::Writer;

namespace {

using json::field;
using json::record;
using C = json::Content;
// Marks the fields that a reader may find missing. Those without it must be present, or the record
// is refused.
constexpr Need O = Need::Optional;
using json::TaggedTexts;

// Only `msg` and `context` must be present. The `source` field holds another ErrorChain, so
// reading and writing recurse through this same table until a chain has no source.
constexpr auto kErrorChain =
    record("struct ErrorChain", field<&ErrorChain::typ>("typ", O), field<&ErrorChain::msg>("msg"),
           field<&ErrorChain::source>("source", O), field<&ErrorChain::context>("context"),
           field<&ErrorChain::backtrace>("backtrace", O));
constexpr auto kSnapshotSignature =
    record("struct SnapshotSignature", field<&SnapshotSignature::last_log_id>("last_log_id", O),
           field<&SnapshotSignature::last_membership_log_id>("last_membership_log_id", O),
           field<&SnapshotSignature::snapshot_id>("snapshot_id"));
// Stands twice inside a mismatch, as `expect` and as `got`; the table below reaches it through the
// read and write functions defined for the type further down.
constexpr auto kSegment = record("struct SnapshotSegmentId", field<&SnapshotSegmentId::id>("id"),
                                 field<&SnapshotSegmentId::offset>("offset"));
constexpr auto kMismatch =
    record("struct SnapshotMismatch", field<&SnapshotMismatch::expect>("expect"),
           field<&SnapshotMismatch::got>("got"));

// ---- what a storage failure concerns, and how

// In the order of ErrorSubject::Kind.
constexpr json::KindName kSubjects[] = {{"Store"},
                                        {"Vote"},
                                        {"Logs"},
                                        {"Log", C::Value},
                                        {"LogIndex", C::Value},
                                        {"Apply", C::Value},
                                        {"StateMachine"},
                                        {"Snapshot", C::Value},
                                        {"None"}};
// The position in the table is the enumerator's number: writing uses the enumerator as index,
// reading casts the found index back. No static_assert guards this for the plain name tables, so a
// new or moved enumerator must be matched here by hand.
constexpr json::KindName kVerbs[] = {{"Read"}, {"Write"}, {"Seek"}, {"Delete"}};
// Both bounded kinds carry a number as content; "Unbounded" is a bare name. The order must follow
// Bound::Kind.
constexpr json::KindName kBounds[] = {
    {"Unbounded"}, {"Included", C::Value}, {"Excluded", C::Value}};

// ---- the consistency checks

namespace vi = violation;
constexpr auto kVoteNotAscending =
    record("struct variant Violation::VoteNotAscending", field<&vi::VoteNotAscending::curr>("curr"),
           field<&vi::VoteNotAscending::to>("to"));
constexpr auto kNonIncrementalVote =
    record("struct variant Violation::NonIncrementalVote",
           field<&vi::NonIncrementalVote::curr>("curr"), field<&vi::NonIncrementalVote::to>("to"));
constexpr auto kDirtyLog = record("struct variant Violation::DirtyLog",
                                  field<&vi::DirtyLog::higher_index_log_id>("higher_index_log_id"),
                                  field<&vi::DirtyLog::lower_index_log_id>("lower_index_log_id"));
// `got` may be missing or absent, while the wanted index must be there.
constexpr auto kLogIndexNotFound =
    record("struct variant Violation::LogIndexNotFound", field<&vi::LogIndexNotFound::want>("want"),
           field<&vi::LogIndexNotFound::got>("got", O));
// Either end may be absent here, unlike in the half-open check below, which needs both bounds.
constexpr auto kRangeEmpty =
    record("struct variant Violation::RangeEmpty", field<&vi::RangeEmpty::start>("start", O),
           field<&vi::RangeEmpty::end>("end", O));
constexpr auto kRangeNotHalfOpen =
    record("struct variant Violation::RangeNotHalfOpen",
           field<&vi::RangeNotHalfOpen::start>("start"), field<&vi::RangeNotHalfOpen::end>("end"));
// `prev` may be absent, since a log id is absent when nothing comes before; `next` must be given.
// The apply check below follows the same rule.
constexpr auto kLogsNonConsecutive = record("struct variant Violation::LogsNonConsecutive",
                                            field<&vi::LogsNonConsecutive::prev>("prev", O),
                                            field<&vi::LogsNonConsecutive::next>("next"));
constexpr auto kApplyNonConsecutive = record("struct variant Violation::ApplyNonConsecutive",
                                             field<&vi::ApplyNonConsecutive::prev>("prev", O),
                                             field<&vi::ApplyNonConsecutive::next>("next"));
constexpr auto kAppliedWontConflict =
    record("struct variant Violation::AppliedWontConflict",
           field<&vi::AppliedWontConflict::last_applied>("last_applied", O),
           field<&vi::AppliedWontConflict::first_conflict_log_id>("first_conflict_log_id"));
constexpr auto kPurgeNonApplied =
    record("struct variant Violation::PurgeNonApplied",
           field<&vi::PurgeNonApplied::last_applied>("last_applied", O),
           field<&vi::PurgeNonApplied::purge_upto>("purge_upto"));

using KV = json::KindsOf<Violation>;
// Ties each alternative of the Violation variant to its tag and, where it has fields, to its
// table. The two kinds without fields are units and are written as bare names.
constexpr std::array kViolations{KV::fields<kVoteNotAscending>("VoteNotAscending"),
                                 KV::fields<kNonIncrementalVote>("NonIncrementalVote"),
                                 KV::fields<kDirtyLog>("DirtyLog"),
                                 KV::fields<kLogIndexNotFound>("LogIndexNotFound"),
                                 KV::fields<kRangeEmpty>("RangeEmpty"),
                                 KV::fields<kRangeNotHalfOpen>("RangeNotHalfOpen"),
                                 KV::unit<vi::LogsEmpty>("LogsEmpty"),
                                 KV::unit<vi::StoreLogsEmpty>("StoreLogsEmpty"),
                                 KV::fields<kLogsNonConsecutive>("LogsNonConsecutive"),
                                 KV::fields<kApplyNonConsecutive>("ApplyNonConsecutive"),
                                 KV::fields<kAppliedWontConflict>("AppliedWontConflict"),
                                 KV::fields<kPurgeNonApplied>("PurgeNonApplied")};
// Entries are matched to the variant's alternatives by position. Adding or moving an alternative
// without doing the same here stops the build instead of mixing up the tags.
static_assert(json::in_variant_order(kViolations));

// ---- storage failures: each kind holds its record under the one key "source"

constexpr auto kDefensiveError =
    record("struct DefensiveError", field<&DefensiveError::subject>("subject"),
           field<&DefensiveError::violation>("violation"),
           field<&DefensiveError::backtrace>("backtrace", O));
// The `source` here is the cause chain. It is not the key "source" under which the whole record is
// wrapped by the functions below.
constexpr auto kStorageIoError =
    record("struct StorageIoError", field<&StorageIoError::subject>("subject"),
           field<&StorageIoError::verb>("verb"), field<&StorageIoError::source>("source"),
           field<&StorageIoError::backtrace>("backtrace", O));

// These names are objects at namespace scope because read_source takes them as reference template
// arguments, which must refer to objects with static storage duration.
constexpr std::string_view kDefensiveName = "struct variant StorageError::Defensive";
constexpr std::string_view kIoName = "struct variant StorageError::IO";

template <const std::string_view& Name, const auto& R>
Result<void> read_source(Reader& r, typename std::remove_cvref_t<decltype(R)>::Type& v) {
  // Reads the wrapping object, whose one known key is "source", and hands its value to the table
  // R. The field number is ignored because there is just one field.
  return json::read_record(r, Name, {json::Field{"source"}},
                           [&](std::size_t) { return R.read(r, v); });
}
template <const auto& R>
void write_source(Writer& w, const typename std::remove_cvref_t<decltype(R)>::Type& v) {
  // The mirror of read_source: the wrapper must keep the same single key, or a stored or sent
  // failure can't be read back.
  w.begin_object();
  w.key("source");
  R.write(w, v);
  w.end_object();
}

using KS = json::KindsOf<decltype(StorageError::error)>;
// A failed write of the vote becomes
// {"IO":{"source":{"subject":"Vote","verb":"Write","source":{...},"backtrace":null}}}: the outer
// "source" is the wrapper, the inner one the ErrorChain.
constexpr std::array kStorageErrors{
    KS::value<DefensiveError, read_source<kDefensiveName, kDefensiveError>,
              write_source<kDefensiveError>>("Defensive"),
    KS::value<StorageIoError, read_source<kIoName, kStorageIoError>, write_source<kStorageIoError>>(
        "IO")};
static_assert(json::in_variant_order(kStorageErrors));

// ---- halts and the refusals of calls

// In the order of Fatal::Kind.
constexpr json::KindName kFatals[] = {{"StorageError", C::Value}, {"Panicked"}, {"Stopped"}};
// Shared by the readers of RaftError and SnapshotError, which test the index directly: 0 is
// "APIError", 1 is "Fatal". Reordering the table means changing both.
constexpr json::KindName kFailures[] = {{"APIError", C::Value}, {"Fatal", C::Value}};
constexpr json::KindName kApiErrors[] = {{"SnapshotMismatch", C::Value}};

// Reads a value with kinds whose kind is all that is kept.
template <class E, std::size_t N>
Result<void> read_kind_only(Reader& r, std::string_view expected, const json::KindName (&kinds)[N],
                            E& out) {
  // The kinds passed here have no content, so the callback has nothing to read and just succeeds.
  auto i = json::read_tagged(r, TaggedTexts::described(expected), kinds,
                             [](std::size_t) { return Result<void>{}; });
  if (!i) return std::unexpected(i.error());
  // Set only after a successful read; on an error the caller's value keeps what it had.
  out = static_cast<E>(*i);
  return {};
}

}  // namespace

// These must stand in the namespace of the types, outside the unnamed one, so that the JSON layer
// finds them by argument-dependent lookup when a record is embedded in another.
TAVRIN_JSON_BY_TABLE(ErrorChain, kErrorChain)
TAVRIN_JSON_BY_TABLE(SnapshotSignature, kSnapshotSignature)
TAVRIN_JSON_BY_TABLE(SnapshotSegmentId, kSegment)
TAVRIN_JSON_BY_TABLE(SnapshotMismatch, kMismatch)

void write_json(Writer& w, const ErrorSubject& v) {
  using Kind = ErrorSubject::Kind;
  const std::string_view name = kSubjects[static_cast<int>(v.kind)].name;
  // The kind decides which member is meaningful, and only that one is written: index 17 gives
  // {"LogIndex":17}, the store gives the bare "Store". The choice must agree with the kinds marked
  // C::Value in kSubjects.
  switch (v.kind) {
    case Kind::Log:
    case Kind::Apply: return json::write_kind(w, name, [&] { write_json(w, v.log_id); });
    case Kind::LogIndex: return json::write_kind(w, name, [&] { w.u64(v.index); });
    // The signature may be absent, so it goes through the JSON layer's own overload, which writes
    // null for it.
    case Kind::Snapshot: return json::write_kind(w, name, [&] { json::write_json(w, v.snapshot); });
    default: return json::write_kind(w, name);
  }
}

Result<void> read_json(Reader& r, ErrorSubject& v) {
  using Kind = ErrorSubject::Kind;
  // Filled aside and moved into `v` at the end, so a refused text leaves the caller's subject
  // unchanged.
  ErrorSubject out;
  auto i = json::read_tagged(r, TaggedTexts::described("enum ErrorSubject"), kSubjects,
                             [&](std::size_t k) -> Result<void> {
                               switch (static_cast<Kind>(k)) {
                                 case Kind::LogIndex: return json::read_json(r, out.index);
                                 case Kind::Snapshot: return json::read_json(r, out.snapshot);
                                 // Covers Log and Apply, the remaining kinds with content. A new
                                 // kind with other content needs a case of its own, or it would be
                                 // read as a log id.
                                 default: return read_json(r, out.log_id);
                               }
                             });
  if (!i) return std::unexpected(i.error());
  // The kind is known here only after the content was read, because read_tagged returns the index
  // last.
  out.kind = static_cast<Kind>(*i);
  v = std::move(out);
  return {};
}

void write_json(Writer& w, const ErrorVerb& v) {
  json::write_kind(w, kVerbs[static_cast<int>(v)].name);
}
Result<void> read_json(Reader& r, ErrorVerb& v) {
  return read_kind_only(r, "enum ErrorVerb", kVerbs, v);
}

void write_json(Writer& w, const Bound& v) {
  const std::string_view name = kBounds[static_cast<int>(v.kind)].name;
  // Unbounded has no number to write, so its `value` is lost on the way and comes back as the
  // default. An inclusive bound of 5 becomes {"Included":5}.
  if (v.kind == Bound::Kind::Unbounded) return json::write_kind(w, name);
  json::write_kind(w, name, [&] { w.u64(v.value); });
}
Result<void> read_json(Reader& r, Bound& v) {
  Bound out;
  // One callback serves both bounded kinds, as each holds a single number.
  auto i = json::read_tagged(r, TaggedTexts::described("enum Bound"), kBounds,
                             [&](std::size_t) { return json::read_json(r, out.value); });
  if (!i) return std::unexpected(i.error());
  out.kind = static_cast<Bound::Kind>(*i);
  v = out;
  return {};
}

namespace violation {
// Violation is a variant of types from this namespace, so argument-dependent lookup searches here
// and not in the enclosing namespace; moved out, these overloads would not be found from the
// tables.
void write_json(Writer& w, const Violation& v) { json::write_kinds(w, kViolations, v); }
Result<void> read_json(Reader& r, Violation& v) {
  return json::read_kinds(r, TaggedTexts::described("enum Violation"), kViolations, v);
}
}  // namespace violation

// The StorageError itself adds no level to the text: the tag comes straight from the alternative
// held in `error`.
void write_json(Writer& w, const StorageError& v) { json::write_kinds(w, kStorageErrors, v.error); }
Result<void> read_json(Reader& r, StorageError& v) {
  return json::read_kinds(r, TaggedTexts::described("enum StorageError"), kStorageErrors, v.error);
}

void write_json(Writer& w, const Fatal& v) {
  const std::string_view name = kFatals[static_cast<int>(v.kind)].name;
  // Panicked and Stopped are bare names; only a storage halt brings its cause along.
  if (v.kind != Fatal::Kind::StorageError) return json::write_kind(w, name);
  json::write_kind(w, name, [&] { json::write_json(w, v.storage); });
}
Result<void> read_json(Reader& r, Fatal& v) {
  Fatal out;
  // Runs only for "StorageError", the one kind with content. It creates the failure in place and
  // then fills it, so `storage` stays empty for the other two kinds.
  auto i = json::read_tagged(r, TaggedTexts::described("enum Fatal"), kFatals,
                             [&](std::size_t) { return read_json(r, out.storage.emplace()); });
  if (!i) return std::unexpected(i.error());
  out.kind = static_cast<Fatal::Kind>(*i);
  v = std::move(out);
  return {};
}

void write_json(Writer& w, const RaftError& v) {
  // A RaftError holds nothing but a Fatal, so the tag is fixed.
  json::write_kind(w, "Fatal", [&] { write_json(w, v.fatal); });
}
Result<void> read_json(Reader& r, RaftError& v) {
  RaftError out;
  auto i = json::read_tagged(
      r, TaggedTexts::described("enum RaftError"), kFailures, [&](std::size_t k) -> Result<void> {
        // "APIError" is listed as a known kind so that it can be refused with a message of its own
        // instead of as an unknown name.
        if (k == 0)
          return std::unexpected(
              r.error_at_last("invalid value: this call has no refusal of its own"));
        return read_json(r, out.fatal);
      });
  if (!i) return std::unexpected(i.error());
  v = std::move(out);
  return {};
}

void write_json(Writer& w, const SnapshotError& v) {
  if (const auto* f = std::get_if<Fatal>(&v.error))
    return json::write_kind(w, "Fatal", [&] { write_json(w, *f); });
  // A refusal has two tag levels, for instance
  // {"APIError":{"SnapshotMismatch":{"expect":{"id":"a","offset":4096},"got":{"id":"a","offset":0}}}}.
  json::write_kind(w, "APIError", [&] {
    json::write_kind(w, "SnapshotMismatch",
                     [&] { write_json(w, std::get<SnapshotMismatch>(v.error)); });
  });
}
Result<void> read_json(Reader& r, SnapshotError& v) {
  SnapshotError out;
  auto i = json::read_tagged(
      r, TaggedTexts::described("enum SnapshotError"), kFailures,
      [&](std::size_t k) -> Result<void> {
        // emplace switches the variant to the alternative that the tag names before its content is
        // read into it.
        if (k == 1) return read_json(r, out.error.emplace<Fatal>());
        // The second tag level has one possible kind, so its index is not needed afterwards, only
        // whether the read succeeded.
        auto inner = json::read_tagged(
            r, TaggedTexts::described("enum SnapshotApiError"), kApiErrors,
            [&](std::size_t) { return read_json(r, out.error.emplace<SnapshotMismatch>()); });
        if (!inner) return std::unexpected(inner.error());
        return {};
      });
  if (!i) return std::unexpected(i.error());
  v = std::move(out);
  return {};
}

StorageError storage_io_error(ErrorSubject subject, ErrorVerb verb, std::string kind,
                              std::string message, std::optional<ErrorChain> cause) {
  // `context` and `backtrace` keep their defaults; only the kind, the text and the cause are set
  // here.
  ErrorChain chain;
  chain.typ = std::move(kind);
  chain.msg = std::move(message);
  if (cause) {
    ErrorChain c = std::move(*cause);
    // Done before the chain is frozen as const below. Chains built by repeated calls therefore
    // name a kind only at the top: wrapping B over C and then A over B leaves the name of A alone.
    c.typ.reset();
    // The cause is shared and const, so copies of the error can point to the same chain without
    // one changing another.
    chain.source = std::make_shared<const ErrorChain>(std::move(c));
  }
  return StorageError::io(std::move(subject), verb, std::move(chain));
}

}  // namespace tavrin::consensus::raft

// The records in the strict JSON layer: writing goes through the wire text; reading follows the
// record reading rules (any member order, unknown members skipped, missing or repeated refused,
// the array form of a record accepted; a value with kinds as a bare name or a one-key object).
#include <tavrin/common/json_io.hpp>
#include <tavrin/raft/wire.hpp>

namespace tavrin::raft {

namespace {

using json::Field;
using json::Reader;

// Turns the value into its wire text in a local string and hands that to the writer as it is. So
// wire::write alone decides the member names and the shape of what is written, and the readers
// below have to accept that shape.
template <class T>
void raw(json::Writer& w, const T& v) {
  std::string s;
  wire::write(s, v);
  w.raw_value(s);
}

// A value with kinds: a bare string names a kind without content, an object with exactly one key
// names a kind and holds its content. `read_kind(name, has_content)` reads the content (or, for a
// kind without content given as an object, its null) and refuses names it does not know.
template <class F>
Result<void> read_kinds(Reader& r, std::string_view what, F&& read_kind) {
  // The next token decides the form before anything is consumed. "Conflict" goes to read_kind as
  // ("Conflict", false), while {"Conflict":null} goes to it as ("Conflict", true), with the null
  // still to be read.
  if (r.kind() == json::Tok::String) {
    auto name = r.string();
    if (!name) return std::unexpected(name.error());
    return read_kind(*name, false);
  }
  if (r.kind() != json::Tok::BeginObject) return std::unexpected(r.invalid_type(what));
  if (auto b = r.begin_object(what); !b) return b;
  // An empty key marks the end of the object, so finding one here means the object was {}, which
  // names no kind.
  auto key = r.next_key();
  if (!key) return std::unexpected(key.error());
  if (!*key) return std::unexpected(r.error_at_last("invalid value: an empty map, expected " + std::string(what)));
  // read_kind has to consume the whole content, because the next call to next_key expects the
  // reader to stand just behind it.
  if (auto v = read_kind(**key, true); !v) return v;
  // Asking for another key also takes the reader past the closing brace. For
  // {"Blank":null,"Normal":1} it finds "Normal" and the value is refused. The target has been
  // filled by then, so a caller must go by the result and not by what the target holds.
  auto end = r.next_key();
  if (!end) return std::unexpected(end.error());
  if (*end) return std::unexpected(r.error_at_last("invalid length: a map of more than one key, expected " + std::string(what)));
  return {};
}

// Called before any content is read, so the name is still the last thing taken from the reader.
// `expected` lists the known kinds by hand and has to follow the branches of the caller.
Error unknown_kind(const Reader& r, std::string_view name, std::string_view expected) {
  return r.error_at_last("unknown variant `" + std::string(name) + "`, expected " + std::string(expected));
}

// The content of a kind that carries nothing: nothing, or null in the object form.
Result<void> unit(Reader& r, bool has_content) { return has_content ? r.null() : Result<void>{}; }

// Only checks the form and reads nothing. The caller calls it before reading the content: after a
// bare "Normal" there is none, and a read would take whatever follows the value in the text.
Result<void> needs_content(const Reader& r, bool has_content, std::string_view name) {
  if (has_content) return {};
  return std::unexpected(r.error_at_last("invalid type: unit variant `" + std::string(name) +
                                         "`, expected a variant with content"));
}

}  // namespace

// Members added to the wire text need a matching Field in the reader below. Without one they are
// skipped on reading and lost without an error, and a Field that the text lacks makes the reader
// refuse the record.
void write_json(json::Writer& w, const LeaderId& v) { raw(w, v); }
void write_json(json::Writer& w, const LogId& v) { raw(w, v); }
void write_json(json::Writer& w, const Vote& v) { raw(w, v); }
// Written out here member by member and not through the wire text. The key has to stay the same as
// the one its reader asks for.
void write_json(json::Writer& w, const NodeAddr& v) {
  w.begin_object();
  w.key("addr");
  w.string(v.addr);
  w.end_object();
}
void write_json(json::Writer& w, const Membership& v) { raw(w, v); }
void write_json(json::Writer& w, const LoggedMembership& v) { raw(w, v); }
void write_json(json::Writer& w, const Entry& v) { raw(w, v); }
void write_json(json::Writer& w, const SnapshotMeta& v) { raw(w, v); }
void write_json(json::Writer& w, const AppendEntriesRequest& v) { raw(w, v); }
void write_json(json::Writer& w, const AppendEntriesResponse& v) { raw(w, v); }
void write_json(json::Writer& w, const VoteRequest& v) { raw(w, v); }
void write_json(json::Writer& w, const VoteResponse& v) { raw(w, v); }
void write_json(json::Writer& w, const InstallSnapshotRequest& v) { raw(w, v); }
void write_json(json::Writer& w, const InstallSnapshotResponse& v) { raw(w, v); }
void write_json(json::Writer& w, const Fatal& v) { raw(w, v); }
void write_json(json::Writer& w, const StorageError& v) { raw(w, v); }
void write_json(json::Writer& w, const SnapshotError& v) { raw(w, v); }

Result<void> read_json(Reader& r, LeaderId& v) {
  // The callback gets the position of the member in the Field list, not its position in the text.
  // For {"node_id":2,"term":5} it is called with 1 and then 0. The list and the branches must
  // therefore change together, here and in all the record readers below.
  return json::read_record(r, "struct LeaderId", {Field{"term"}, Field{"node_id"}}, [&](std::size_t i) {
    return i == 0 ? json::read_json(r, v.term) : json::read_json(r, v.node_id);
  });
}

Result<void> read_json(Reader& r, LogId& v) {
  return json::read_record(r, "struct LogId", {Field{"leader_id"}, Field{"index"}}, [&](std::size_t i) {
    return i == 0 ? read_json(r, v.leader_id) : json::read_json(r, v.index);
  });
}

Result<void> read_json(Reader& r, Vote& v) {
  // The leader id is a nested record, as in {"leader_id":{"term":3,"node_id":1},"committed":true}.
  // The unqualified call picks the overload of this namespace, the json:: one reads the plain
  // value.
  return json::read_record(r, "struct Vote", {Field{"leader_id"}, Field{"committed"}}, [&](std::size_t i) {
    return i == 0 ? read_json(r, v.leader_id) : json::read_json(r, v.committed);
  });
}

Result<void> read_json(Reader& r, NodeAddr& v) {
  // The record label is a text of its own and differs from the C++ type name, as it also does for
  // LoggedMembership.
  return json::read_record(r, "struct BasicNode", {Field{"addr"}},
                           [&](std::size_t) { return json::read_json(r, v.addr); });
}

Result<void> read_json(Reader& r, Membership& v) {
  return json::read_record(r, "struct Membership", {Field{"configs"}, Field{"nodes"}}, [&](std::size_t i) {
    return i == 0 ? json::read_json(r, v.configs) : json::read_json(r, v.nodes);
  });
}

Result<void> read_json(Reader& r, LoggedMembership& v) {
  return json::read_record(r, "struct StoredMembership", {Field{"log_id"}, Field{"membership"}},
                           [&](std::size_t i) {
                             return i == 0 ? json::read_json(r, v.log_id) : read_json(r, v.membership);
                           });
}

namespace {
// Reads the payload of an entry, which is a value with kinds and not a record. Each branch
// replaces `p` as a whole, so nothing of an earlier kind stays behind.
Result<void> read_payload(Reader& r, Payload& p) {
  return read_kinds(r, "enum EntryPayload", [&](const std::string& name, bool content) -> Result<void> {
    if (name == "Blank") {
      p = Blank{};
      return unit(r, content);
    }
    if (name == "Normal") {
      if (auto c = needs_content(r, content, name); !c) return c;
      // The command may be any JSON value. It is parsed and written out again, so Normal holds the
      // writer's text for it, which need not match the input byte for byte. From
      // {"Normal":{"a":1}} only the inner object is kept.
      auto value = r.any();
      if (!value) return std::unexpected(value.error());
      json::Writer w;
      w.value(*value);
      p = Normal{w.take()};
      return {};
    }
    if (name == "Membership") {
      if (auto c = needs_content(r, content, name); !c) return c;
      // Read into a local first, so that a membership that fails halfway leaves `p` as it was.
      Membership m;
      if (auto ok = read_json(r, m); !ok) return ok;
      p = std::move(m);
      return {};
    }
    return std::unexpected(unknown_kind(r, name, "one of `Blank`, `Normal`, `Membership`"));
  });
}
}  // namespace

Result<void> read_json(Reader& r, Entry& v) {
  return json::read_record(r, "struct Entry", {Field{"log_id"}, Field{"payload"}}, [&](std::size_t i) {
    // The payload needs read_payload because its form depends on its kind.
    return i == 0 ? read_json(r, v.log_id) : read_payload(r, v.payload);
  });
}

Result<void> read_json(Reader& r, SnapshotMeta& v) {
  return json::read_record(r, "struct SnapshotMeta",
                           {Field{"last_log_id"}, Field{"last_membership"}, Field{"snapshot_id"}},
                           [&](std::size_t i) -> Result<void> {
                             if (i == 0) return json::read_json(r, v.last_log_id);
                             if (i == 1) return read_json(r, v.last_membership);
                             return json::read_json(r, v.snapshot_id);
                           });
}

Result<void> read_json(Reader& r, AppendEntriesRequest& v) {
  return json::read_record(
      r, "struct AppendEntriesRequest",
      {Field{"vote"}, Field{"prev_log_id"}, Field{"entries"}, Field{"leader_commit"}},
      [&](std::size_t i) -> Result<void> {
        if (i == 0) return read_json(r, v.vote);
        if (i == 1) return json::read_json(r, v.prev_log_id);
        if (i == 2) return json::read_json(r, v.entries);
        return json::read_json(r, v.leader_commit);
      });
}

Result<void> read_json(Reader& r, AppendEntriesResponse& v) {
  using K = AppendEntriesResponse::Kind;
  return read_kinds(r, "enum AppendEntriesResponse", [&](const std::string& name, bool content) -> Result<void> {
    // Starts from a fresh value, so a reused `v` cannot keep the matching position or the vote of
    // an earlier answer. Success sets no kind and relies on the default one.
    v = AppendEntriesResponse{};
    if (name == "Success") return unit(r, content);
    if (name == "Conflict") {
      v.kind = K::Conflict;
      return unit(r, content);
    }
    if (name == "PartialSuccess") {
      // The kind is set before the content is checked, so after an error `v` may name a kind whose
      // content was not read.
      v.kind = K::PartialSuccess;
      if (auto c = needs_content(r, content, name); !c) return c;
      return json::read_json(r, v.matching);
    }
    if (name == "HigherVote") {
      v.kind = K::HigherVote;
      if (auto c = needs_content(r, content, name); !c) return c;
      // The content is the vote record itself, as in
      // {"HigherVote":{"leader_id":{"term":4,"node_id":2},"committed":false}}.
      return read_json(r, v.vote);
    }
    return std::unexpected(
        unknown_kind(r, name, "one of `Success`, `PartialSuccess`, `Conflict`, `HigherVote`"));
  });
}

Result<void> read_json(Reader& r, VoteRequest& v) {
  return json::read_record(r, "struct VoteRequest", {Field{"vote"}, Field{"last_log_id"}}, [&](std::size_t i) {
    return i == 0 ? read_json(r, v.vote) : json::read_json(r, v.last_log_id);
  });
}

Result<void> read_json(Reader& r, VoteResponse& v) {
  return json::read_record(r, "struct VoteResponse",
                           {Field{"vote"}, Field{"vote_granted"}, Field{"last_log_id"}},
                           [&](std::size_t i) -> Result<void> {
                             if (i == 0) return read_json(r, v.vote);
                             if (i == 1) return json::read_json(r, v.vote_granted);
                             return json::read_json(r, v.last_log_id);
                           });
}

Result<void> read_json(Reader& r, InstallSnapshotRequest& v) {
  return json::read_record(
      r, "struct InstallSnapshotRequest",
      {Field{"vote"}, Field{"meta"}, Field{"offset"}, Field{"data"}, Field{"done"}},
      [&](std::size_t i) -> Result<void> {
        if (i == 0) return read_json(r, v.vote);
        if (i == 1) return read_json(r, v.meta);
        if (i == 2) return json::read_json(r, v.offset);
        // The bytes have a reader of their own, which returns them as a result. assign turns that
        // into the Result<void> needed here, with the value put in `data`.
        if (i == 3) return json::assign(json::read_bytes(r), v.data);
        return json::read_json(r, v.done);
      });
}

Result<void> read_json(Reader& r, InstallSnapshotResponse& v) {
  // With a single field the position can only be 0, so it is ignored.
  return json::read_record(r, "struct InstallSnapshotResponse", {Field{"vote"}},
                           [&](std::size_t) { return read_json(r, v.vote); });
}

}  // namespace tavrin::raft

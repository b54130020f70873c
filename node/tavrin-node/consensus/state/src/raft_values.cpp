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

}  // namespace tavrin::consensus

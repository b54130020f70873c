#include "tavrin/consensus/change.hpp"

#include "debug_text.hpp"

namespace tavrin::consensus {

using json::Need;
using json::Reader;
using json::Writer;
using json::read_json;
using json::write_json;

namespace {

constexpr std::string_view kNames[] = {
    "SetPerson",  "RemoveMember",  "SetName",     "SetRelays",   "SetAnchors",     "SetProbation", "Begin",
    "SetPolicy",  "Give",          "SetGroup",    "AddKey",      "RevokeKey",      "SetApiNetwork", "OfferUpdate",
    "StopUpdate", "UpdateFailed",  "MeasureAll",  "AddApprover", "RemoveApprover", "SetMethods",   "Approved"};
constexpr std::size_t kVariants = std::size(kNames);
static_assert(kVariants == std::variant_size_v<Change::Variant>);

enum class Kind { Unit, Newtype, Struct };
Kind kind_of(std::size_t i) {
  switch (i) {
    case 6: case 14: case 16: return Kind::Unit;
    case 2: case 3: case 4: case 7: case 12: case 13: case 19: return Kind::Newtype;
    default: return Kind::Struct;
  }
}

std::string variant_name(std::size_t i) { return "struct variant Change::" + std::string(kNames[i]); }

template <class T>
Result<Change> done(Result<void> ok, T&& value) {
  if (!ok) return std::unexpected(ok.error());
  return Change(std::forward<T>(value));
}

Result<Change> read_struct_variant(Reader& r, std::size_t i) {
  const std::string name = variant_name(i);
  switch (i) {
    case 0: {
      change::SetPerson c;
      auto ok = json::read_record(r, name, {{"id"}, {"person"}}, [&](std::size_t f) {
        return f == 0 ? read_json(r, c.id) : read_json(r, c.person);
      });
      return done(std::move(ok), std::move(c));
    }
    case 1: {
      change::RemoveMember c;
      auto ok = json::read_record(r, name, {{"id"}, {"revocation_ids"}}, [&](std::size_t f) {
        return f == 0 ? read_json(r, c.id) : read_json(r, c.revocation_ids);
      });
      return done(std::move(ok), std::move(c));
    }
    case 5: {
      change::SetProbation c;
      auto ok = json::read_record(r, name, {{"id"}, {"until_ms"}}, [&](std::size_t f) {
        return f == 0 ? read_json(r, c.id) : read_json(r, c.until_ms);
      });
      return done(std::move(ok), std::move(c));
    }
    case 8: {
      change::Give c;
      auto ok = json::read_record(r, name, {{"to"}, {"tokens"}}, [&](std::size_t f) {
        return f == 0 ? read_json(r, c.to) : read_json(r, c.tokens);
      });
      return done(std::move(ok), std::move(c));
    }
    case 9: {
      change::SetGroup c;
      auto ok = json::read_record(r, name, {{"name"}, {"group", Need::Optional}}, [&](std::size_t f) {
        return f == 0 ? read_json(r, c.name) : read_json(r, c.group);
      });
      return done(std::move(ok), std::move(c));
    }
    case 10: {
      change::AddKey c;
      auto ok = json::read_record(r, name, {{"id"}, {"key"}}, [&](std::size_t f) {
        return f == 0 ? read_json(r, c.id) : read_json(r, c.key);
      });
      return done(std::move(ok), std::move(c));
    }
    case 11: {
      change::RevokeKey c;
      auto ok = json::read_record(r, name, {{"id"}}, [&](std::size_t) { return read_json(r, c.id); });
      return done(std::move(ok), std::move(c));
    }
    case 15: {
      change::UpdateFailed c;
      auto ok = json::read_record(r, name, {{"member"}, {"version"}}, [&](std::size_t f) {
        return f == 0 ? read_json(r, c.member) : read_json(r, c.version);
      });
      return done(std::move(ok), std::move(c));
    }
    case 17: {
      change::AddApprover c;
      auto ok = json::read_record(r, name, {{"key"}, {"name"}}, [&](std::size_t f) {
        return f == 0 ? read_json(r, c.key) : read_json(r, c.name);
      });
      return done(std::move(ok), std::move(c));
    }
    case 18: {
      change::RemoveApprover c;
      auto ok = json::read_record(r, name, {{"key"}}, [&](std::size_t) { return read_json(r, c.key); });
      return done(std::move(ok), std::move(c));
    }
    default: {  // Approved
      Change inner;
      change::Approved c;
      auto ok = json::read_record(r, name, {{"change"}, {"key"}, {"until_ms"}, {"signature"}},
                                  [&](std::size_t f) -> Result<void> {
                                    switch (f) {
                                      case 0: return read_json(r, inner);
                                      case 1: return read_json(r, c.key);
                                      case 2: return read_json(r, c.until_ms);
                                      default: return read_json(r, c.signature);
                                    }
                                  });
      c.change = std::make_shared<const Change>(std::move(inner));
      return done(std::move(ok), std::move(c));
    }
  }
}

Result<Change> read_newtype(Reader& r, std::size_t i) {
  switch (i) {
    case 2: { change::SetName c; auto ok = read_json(r, c.name); return done(std::move(ok), std::move(c)); }
    case 3: { change::SetRelays c; auto ok = read_json(r, c.relays); return done(std::move(ok), std::move(c)); }
    case 4: { change::SetAnchors c; auto ok = read_json(r, c.anchors); return done(std::move(ok), std::move(c)); }
    case 7: { change::SetPolicy c; auto ok = read_json(r, c.policy); return done(std::move(ok), std::move(c)); }
    case 12: { change::SetApiNetwork c; auto ok = read_json(r, c.network); return done(std::move(ok), std::move(c)); }
    case 13: { change::OfferUpdate c; auto ok = read_json(r, c.offer); return done(std::move(ok), std::move(c)); }
    default: { change::SetMethods c; auto ok = read_json(r, c.methods); return done(std::move(ok), std::move(c)); }
  }
}

Change unit_change(std::size_t i) {
  if (i == 6) return change::Begin{};
  if (i == 14) return change::StopUpdate{};
  return change::MeasureAll{};
}

std::size_t lookup(std::string_view name) {
  std::size_t i = 0;
  while (i < kVariants && kNames[i] != name) ++i;
  return i;
}

}  // namespace

namespace change {
bool operator==(const Approved& a, const Approved& b) {
  bool same_inner = (a.change && b.change) ? *a.change == *b.change : a.change == b.change;
  return same_inner && a.key == b.key && a.until_ms == b.until_ms && a.signature == b.signature;
}
}  // namespace change

change::Approved make_approved(Change inner, std::string key, std::int64_t until_ms, Bytes signature) {
  return change::Approved{std::make_shared<const Change>(std::move(inner)), std::move(key), until_ms,
                          std::move(signature)};
}

std::string_view Change::name() const { return kNames[v.index()]; }

Result<Change> read_change(Reader& r) {
  if (r.kind() == json::Tok::String) {
    std::string name = r.peek().s;
    r.advance();
    std::size_t i = lookup(name);
    if (i == kVariants) return std::unexpected(r.error_at_last(json::unknown_variant(name, kNames)));
    switch (kind_of(i)) {
      case Kind::Unit: return unit_change(i);
      case Kind::Newtype: return std::unexpected(r.error_at_last("invalid type: unit variant, expected newtype variant"));
      case Kind::Struct: return std::unexpected(r.error_at_last("invalid type: unit variant, expected struct variant"));
    }
  }
  if (r.kind() != json::Tok::BeginObject) return std::unexpected(r.error_at_peek("expected value"));
  if (auto b = r.begin_object("enum Change"); !b) return std::unexpected(b.error());
  auto key = r.next_key();
  if (!key) return std::unexpected(key.error());
  if (!*key) return std::unexpected(r.error_at_last("expected value"));
  std::size_t i = lookup(**key);
  if (i == kVariants) return std::unexpected(r.error_at_last(json::unknown_variant(**key, kNames)));
  Result<Change> c;
  switch (kind_of(i)) {
    case Kind::Unit: {
      auto n = r.null();
      c = n ? Result<Change>(unit_change(i)) : std::unexpected(n.error());
      break;
    }
    case Kind::Newtype: c = read_newtype(r, i); break;
    case Kind::Struct: c = read_struct_variant(r, i); break;
  }
  if (!c) return c;
  auto end = r.next_key();
  if (!end) return std::unexpected(end.error());
  if (*end) return std::unexpected(r.error_at_last("expected value"));
  return c;
}

Result<void> read_json(Reader& r, Change& c) {
  auto v = read_change(r);
  if (!v) return std::unexpected(v.error());
  c = std::move(*v);
  return {};
}

Result<Change> parse_change(std::string_view text) { return json::read_document(text, read_change); }

void write_change(Writer& w, const Change& c) {
  std::size_t i = c.v.index();
  if (kind_of(i) == Kind::Unit) {
    w.string(kNames[i]);
    return;
  }
  w.begin_object();
  w.key(kNames[i]);
  std::visit(
      [&](const auto& x) {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, change::SetPerson>) {
          w.begin_object(), w.key("id"), w.string(x.id), w.key("person"), write_json(w, x.person), w.end_object();
        } else if constexpr (std::is_same_v<T, change::RemoveMember>) {
          w.begin_object(), w.key("id"), w.string(x.id), w.key("revocation_ids"), w.string_list(x.revocation_ids),
              w.end_object();
        } else if constexpr (std::is_same_v<T, change::SetName>) {
          w.string(x.name);
        } else if constexpr (std::is_same_v<T, change::SetRelays>) {
          w.string_list(x.relays);
        } else if constexpr (std::is_same_v<T, change::SetAnchors>) {
          w.string_list(x.anchors);
        } else if constexpr (std::is_same_v<T, change::SetProbation>) {
          w.begin_object(), w.key("id"), w.string(x.id), w.key("until_ms"), w.i64(x.until_ms), w.end_object();
        } else if constexpr (std::is_same_v<T, change::SetPolicy>) {
          write_json(w, x.policy);
        } else if constexpr (std::is_same_v<T, change::Give>) {
          w.begin_object(), w.key("to"), w.string(x.to), w.key("tokens"), w.u64(x.tokens), w.end_object();
        } else if constexpr (std::is_same_v<T, change::SetGroup>) {
          w.begin_object(), w.key("name"), w.string(x.name), w.key("group"), write_json(w, x.group), w.end_object();
        } else if constexpr (std::is_same_v<T, change::AddKey>) {
          w.begin_object(), w.key("id"), w.string(x.id), w.key("key"), write_json(w, x.key), w.end_object();
        } else if constexpr (std::is_same_v<T, change::RevokeKey>) {
          w.begin_object(), w.key("id"), w.string(x.id), w.end_object();
        } else if constexpr (std::is_same_v<T, change::SetApiNetwork>) {
          write_json(w, x.network);
        } else if constexpr (std::is_same_v<T, change::OfferUpdate>) {
          write_json(w, x.offer);
        } else if constexpr (std::is_same_v<T, change::UpdateFailed>) {
          w.begin_object(), w.key("member"), w.string(x.member), w.key("version"), w.string(x.version),
              w.end_object();
        } else if constexpr (std::is_same_v<T, change::AddApprover>) {
          w.begin_object(), w.key("key"), w.string(x.key), w.key("name"), w.string(x.name), w.end_object();
        } else if constexpr (std::is_same_v<T, change::RemoveApprover>) {
          w.begin_object(), w.key("key"), w.string(x.key), w.end_object();
        } else if constexpr (std::is_same_v<T, change::SetMethods>) {
          write_json(w, x.methods);
        } else if constexpr (std::is_same_v<T, change::Approved>) {
          w.begin_object();
          w.key("change"), write_change(w, *x.change);
          w.key("key"), w.string(x.key);
          w.key("until_ms"), w.i64(x.until_ms);
          w.key("signature"), w.bytes(x.signature);
          w.end_object();
        }
      },
      c.v);
  w.end_object();
}

std::string change_json(const Change& c) {
  Writer w;
  write_change(w, c);
  return w.take();
}

nlohmann::json to_value(const Change& c) {
  std::size_t i = c.v.index();
  if (kind_of(i) == Kind::Unit) return std::string(kNames[i]);
  nlohmann::json value = std::visit(
      [&](const auto& x) -> nlohmann::json {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, change::SetPerson>) return {{"id", x.id}, {"person", to_value(x.person)}};
        else if constexpr (std::is_same_v<T, change::RemoveMember>)
          return {{"id", x.id}, {"revocation_ids", x.revocation_ids}};
        else if constexpr (std::is_same_v<T, change::SetName>) return x.name;
        else if constexpr (std::is_same_v<T, change::SetRelays>) return x.relays;
        else if constexpr (std::is_same_v<T, change::SetAnchors>) return x.anchors;
        else if constexpr (std::is_same_v<T, change::SetProbation>) return {{"id", x.id}, {"until_ms", x.until_ms}};
        else if constexpr (std::is_same_v<T, change::SetPolicy>) return to_value(x.policy);
        else if constexpr (std::is_same_v<T, change::Give>) return {{"to", x.to}, {"tokens", x.tokens}};
        else if constexpr (std::is_same_v<T, change::SetGroup>)
          return {{"name", x.name}, {"group", x.group ? to_value(*x.group) : nlohmann::json()}};
        else if constexpr (std::is_same_v<T, change::AddKey>) return {{"id", x.id}, {"key", to_value(x.key)}};
        else if constexpr (std::is_same_v<T, change::RevokeKey>) return {{"id", x.id}};
        else if constexpr (std::is_same_v<T, change::SetApiNetwork>)
          return x.network ? to_value(*x.network) : nlohmann::json();
        else if constexpr (std::is_same_v<T, change::OfferUpdate>) return to_value(x.offer);
        else if constexpr (std::is_same_v<T, change::UpdateFailed>)
          return {{"member", x.member}, {"version", x.version}};
        else if constexpr (std::is_same_v<T, change::AddApprover>) return {{"key", x.key}, {"name", x.name}};
        else if constexpr (std::is_same_v<T, change::RemoveApprover>) return {{"key", x.key}};
        else if constexpr (std::is_same_v<T, change::SetMethods>) return to_value(x.methods);
        else if constexpr (std::is_same_v<T, change::Approved>)
          return {{"change", to_value(*x.change)}, {"key", x.key}, {"until_ms", x.until_ms}, {"signature", x.signature}};
        else return nullptr;
      },
      c.v);
  nlohmann::json out = nlohmann::json::object();
  out[std::string(kNames[i])] = std::move(value);
  return out;
}

std::string debug_text(const Change& c) {
  std::size_t i = c.v.index();
  std::string name(kNames[i]);
  return std::visit(
      [&](const auto& x) -> std::string {
        using T = std::decay_t<decltype(x)>;
        debug::Struct s(name);
        if constexpr (std::is_same_v<T, change::SetPerson>) return s.field("id", x.id).raw("person", debug_text(x.person)).str();
        else if constexpr (std::is_same_v<T, change::RemoveMember>)
          return s.field("id", x.id).field("revocation_ids", x.revocation_ids).str();
        else if constexpr (std::is_same_v<T, change::SetName>) return name + "(" + debug::text(x.name) + ")";
        else if constexpr (std::is_same_v<T, change::SetRelays>) return name + "(" + debug::text(x.relays) + ")";
        else if constexpr (std::is_same_v<T, change::SetAnchors>) return name + "(" + debug::text(x.anchors) + ")";
        else if constexpr (std::is_same_v<T, change::SetProbation>) return s.field("id", x.id).field("until_ms", x.until_ms).str();
        else if constexpr (std::is_same_v<T, change::SetPolicy>) return name + "(" + debug_text(x.policy) + ")";
        else if constexpr (std::is_same_v<T, change::Give>) return s.field("to", x.to).field("tokens", x.tokens).str();
        else if constexpr (std::is_same_v<T, change::SetGroup>)
          return s.field("name", x.name).raw("group", x.group ? "Some(" + debug_text(*x.group) + ")" : "None").str();
        else if constexpr (std::is_same_v<T, change::AddKey>) return s.field("id", x.id).raw("key", debug_text(x.key)).str();
        else if constexpr (std::is_same_v<T, change::RevokeKey>) return s.field("id", x.id).str();
        else if constexpr (std::is_same_v<T, change::SetApiNetwork>)
          return name + "(" + (x.network ? "Some(" + debug_text(*x.network) + ")" : std::string("None")) + ")";
        else if constexpr (std::is_same_v<T, change::OfferUpdate>) return name + "(" + debug_text(x.offer) + ")";
        else if constexpr (std::is_same_v<T, change::UpdateFailed>)
          return s.field("member", x.member).field("version", x.version).str();
        else if constexpr (std::is_same_v<T, change::AddApprover>) return s.field("key", x.key).field("name", x.name).str();
        else if constexpr (std::is_same_v<T, change::RemoveApprover>) return s.field("key", x.key).str();
        else if constexpr (std::is_same_v<T, change::SetMethods>) return name + "(" + debug_text(x.methods) + ")";
        else if constexpr (std::is_same_v<T, change::Approved>)
          return s.raw("change", debug_text(*x.change))
              .field("key", x.key)
              .field("until_ms", x.until_ms)
              .field("signature", x.signature)
              .str();
        else return name;
      },
      c.v);
}

void write_json(Writer& w, const Asked& v) {
  w.begin_object();
  w.key("change"), write_change(w, v.change);
  w.key("until_ms"), write_json(w, v.until_ms);
  w.key("signature");
  if (v.signature)
    w.bytes(*v.signature);
  else
    w.null();
  w.end_object();
}

Result<void> read_json(Reader& r, Asked& v) {
  v = Asked{};
  return json::read_record(r, "struct Asked", {{"change"}, {"until_ms", Need::Optional}, {"signature", Need::Optional}},
                           [&](std::size_t i) -> Result<void> {
                             switch (i) {
                               case 0: return read_json(r, v.change);
                               case 1: return read_json(r, v.until_ms);
                               default: return read_json(r, v.signature);
                             }
                           });
}

}  // namespace tavrin::consensus

#include "tavrin/consensus/command.hpp"

namespace tavrin::consensus {

using json::Reader;
using json::Writer;
using json::read_json;
using json::write_json;

namespace {

constexpr std::string_view kNames[] = {"AddMember", "RemoveMember", "SetName", "SetRelays", "SetPlan",
                                       "Settle",    "Signed",       "Spent",   "Plan",      "Batch"};
constexpr std::size_t kVariants = std::size(kNames);
static_assert(kVariants == std::variant_size_v<Command::Variant>);

bool is_newtype(std::size_t i) { return i >= 2 && i <= 5; }

template <class T>
Result<Command> done(Result<void> ok, T&& value) {
  if (!ok) return std::unexpected(ok.error());
  return Command(std::forward<T>(value));
}

template <class E>
Result<Command> read_envelope(Reader& r, std::size_t i) {
  E e;
  auto ok = json::read_record(r, "struct variant Command::" + std::string(kNames[i]),
                              {{"by"}, {"body"}, {"signature"}}, [&](std::size_t f) -> Result<void> {
                                switch (f) {
                                  case 0: return read_json(r, e.by);
                                  case 1: return read_json(r, e.body);
                                  default: return read_json(r, e.signature);
                                }
                              });
  return done(std::move(ok), std::move(e));
}

Result<Command> read_value(Reader& r, std::size_t i) {
  switch (i) {
    case 0: {
      command::AddMember c;
      auto ok = json::read_record(r, "struct variant Command::AddMember", {{"id"}, {"token"}},
                                  [&](std::size_t f) { return f == 0 ? read_json(r, c.id) : read_json(r, c.token); });
      return done(std::move(ok), std::move(c));
    }
    case 1: {
      command::RemoveMember c;
      auto ok = json::read_record(r, "struct variant Command::RemoveMember", {{"id"}, {"revocation_ids"}},
                                  [&](std::size_t f) {
                                    return f == 0 ? read_json(r, c.id) : read_json(r, c.revocation_ids);
                                  });
      return done(std::move(ok), std::move(c));
    }
    case 2: { command::SetName c; auto ok = read_json(r, c.name); return done(std::move(ok), std::move(c)); }
    case 3: { command::SetRelays c; auto ok = read_json(r, c.relays); return done(std::move(ok), std::move(c)); }
    case 4: { command::SetPlan c; auto ok = read_json(r, c.plan); return done(std::move(ok), std::move(c)); }
    case 5: { command::Settle c; auto ok = read_json(r, c.batch); return done(std::move(ok), std::move(c)); }
    case 6: return read_envelope<command::Signed>(r, i);
    case 7: return read_envelope<command::Spent>(r, i);
    case 8: return read_envelope<command::Plan>(r, i);
    default: return read_envelope<command::Batch>(r, i);
  }
}

std::size_t lookup(std::string_view name) {
  std::size_t i = 0;
  while (i < kVariants && kNames[i] != name) ++i;
  return i;
}

void write_envelope(Writer& w, const command::Envelope& e) {
  w.begin_object();
  w.key("by"), w.string(e.by);
  w.key("body"), w.bytes(e.body);
  w.key("signature"), w.bytes(e.signature);
  w.end_object();
}

}  // namespace

std::string_view Command::name() const { return kNames[v.index()]; }

Result<Command> read_command(Reader& r) {
  if (r.kind() == json::Tok::String) {
    std::string name = r.peek().s;
    r.advance();
    std::size_t i = lookup(name);
    if (i == kVariants) return std::unexpected(r.error_at_last(json::unknown_variant(name, kNames)));
    return std::unexpected(r.error_at_last(is_newtype(i) ? "invalid type: unit variant, expected newtype variant"
                                                         : "invalid type: unit variant, expected struct variant"));
  }
  if (r.kind() != json::Tok::BeginObject) return std::unexpected(r.error_at_peek("expected value"));
  if (auto b = r.begin_object("enum Command"); !b) return std::unexpected(b.error());
  auto key = r.next_key();
  if (!key) return std::unexpected(key.error());
  if (!*key) return std::unexpected(r.error_at_last("expected value"));
  std::size_t i = lookup(**key);
  if (i == kVariants) return std::unexpected(r.error_at_last(json::unknown_variant(**key, kNames)));
  auto c = read_value(r, i);
  if (!c) return c;
  auto end = r.next_key();
  if (!end) return std::unexpected(end.error());
  if (*end) return std::unexpected(r.error_at_last("expected value"));
  return c;
}

Result<void> read_json(Reader& r, Command& c) {
  auto v = read_command(r);
  if (!v) return std::unexpected(v.error());
  c = std::move(*v);
  return {};
}

Result<Command> parse_command(std::string_view text) { return json::read_document(text, read_command); }

void write_command(Writer& w, const Command& c) {
  w.begin_object();
  w.key(kNames[c.v.index()]);
  std::visit(
      [&](const auto& x) {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, command::AddMember>) {
          w.begin_object(), w.key("id"), w.string(x.id), w.key("token"), w.bytes(x.token), w.end_object();
        } else if constexpr (std::is_same_v<T, command::RemoveMember>) {
          w.begin_object(), w.key("id"), w.string(x.id), w.key("revocation_ids"), w.string_list(x.revocation_ids),
              w.end_object();
        } else if constexpr (std::is_same_v<T, command::SetName>) {
          w.string(x.name);
        } else if constexpr (std::is_same_v<T, command::SetRelays>) {
          w.string_list(x.relays);
        } else if constexpr (std::is_same_v<T, command::SetPlan>) {
          w.bytes(x.plan);
        } else if constexpr (std::is_same_v<T, command::Settle>) {
          w.bytes(x.batch);
        } else {
          write_envelope(w, x);
        }
      },
      c.v);
  w.end_object();
}

std::string command_json(const Command& c) {
  Writer w;
  write_command(w, c);
  return w.take();
}

void serialize_command(std::string& out, std::string_view key, const Command& c) {
  Writer w;
  w.begin_object();
  w.key(key);
  write_command(w, c);
  w.end_object();
  out += w.str();
}

}  // namespace tavrin::consensus

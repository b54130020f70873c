// Administrative changes as a table of their kinds, their generic values and their debug texts.
#include "tavrin/consensus/state/change.hpp"

#include "debug_text.hpp"
#include "tavrin/common/json_record.hpp"

namespace tavrin::consensus::state {

using json::Need;
using json::Reader;
using json::Writer;

namespace {

using json::field;
using json::record;
using namespace change;

// Declared ahead of their bodies because the definitions form a circle: the Approved record takes
// these two functions as template arguments, kKinds contains that record, and the bodies need
// kKinds through the read and write calls.
Result<void> read_inner_change(Reader& r, std::shared_ptr<const Change>& c);
void write_inner_change(Writer& w, const std::shared_ptr<const Change>& c);

// Kinds with named fields each get a record pairing a member with its JSON key. A member can be
// renamed freely, but a changed key string changes the JSON that is read and written, and to_value
// repeats the same keys by hand, so both places must change together.
constexpr auto kSetPerson = record("struct variant Change::SetPerson", field<&SetPerson::id>("id"),
                                   field<&SetPerson::person>("person"));
constexpr auto kRemoveMember =
    record("struct variant Change::RemoveMember", field<&RemoveMember::id>("id"),
           field<&RemoveMember::revocation_ids>("revocation_ids"));
constexpr auto kSetProbation =
    record("struct variant Change::SetProbation", field<&SetProbation::id>("id"),
           field<&SetProbation::until_ms>("until_ms"));
constexpr auto kGive =
    record("struct variant Change::Give", field<&Give::to>("to"), field<&Give::tokens>("tokens"));
// An empty group is a legal value: to_value gives it as null and debug_text as None.
constexpr auto kSetGroup = record("struct variant Change::SetGroup", field<&SetGroup::name>("name"),
                                  field<&SetGroup::group>("group", Need::Optional));
constexpr auto kAddKey =
    record("struct variant Change::AddKey", field<&AddKey::id>("id"), field<&AddKey::key>("key"));
constexpr auto kRevokeKey = record("struct variant Change::RevokeKey", field<&RevokeKey::id>("id"));
constexpr auto kUpdateFailed =
    record("struct variant Change::UpdateFailed", field<&UpdateFailed::member>("member"),
           field<&UpdateFailed::version>("version"));
constexpr auto kAddApprover =
    record("struct variant Change::AddApprover", field<&AddApprover::key>("key"),
           field<&AddApprover::name>("name"));
constexpr auto kRemoveApprover =
    record("struct variant Change::RemoveApprover", field<&RemoveApprover::key>("key"));
// The inner change sits behind a shared pointer, so this field names its own reader and writer.
// Through them an approval may hold any kind from the table, another approval included.
constexpr auto kApproved =
    record("struct variant Change::Approved",
           field<&Approved::change, read_inner_change, write_inner_change>("change"),
           field<&Approved::key>("key"), field<&Approved::until_ms>("until_ms"),
           field<&Approved::signature>("signature"));

using K = json::KindsOf<Change::Variant>;
// The position of an entry is its meaning: name(), is_unit and to_value index this table with
// v.index(). Begin is the seventh entry, so a variant holding it has index 6 and kKinds[6].name is
// "Begin". A new kind goes at the same position here as in Change::Variant, and needs a branch in
// to_value and debug_text if it carries content.
constexpr std::array kKinds{K::fields<kSetPerson>("SetPerson"),
                            K::fields<kRemoveMember>("RemoveMember"),
                            K::value<&SetName::name>("SetName"),
                            K::value<&SetRelays::relays>("SetRelays"),
                            K::value<&SetAnchors::anchors>("SetAnchors"),
                            K::fields<kSetProbation>("SetProbation"),
                            K::unit<Begin>("Begin"),
                            K::value<&SetPolicy::policy>("SetPolicy"),
                            K::fields<kGive>("Give"),
                            K::fields<kSetGroup>("SetGroup"),
                            K::fields<kAddKey>("AddKey"),
                            K::fields<kRevokeKey>("RevokeKey"),
                            K::value<&SetApiNetwork::network>("SetApiNetwork"),
                            K::value<&OfferUpdate::offer>("OfferUpdate"),
                            K::unit<StopUpdate>("StopUpdate"),
                            K::fields<kUpdateFailed>("UpdateFailed"),
                            K::unit<MeasureAll>("MeasureAll"),
                            K::fields<kAddApprover>("AddApprover"),
                            K::fields<kRemoveApprover>("RemoveApprover"),
                            K::value<&SetMethods::methods>("SetMethods"),
                            K::fields<kApproved>("Approved")};
// Ties the table to the variant at compile time. If two entries could swap places unnoticed, a
// change would be written under the name of another kind.
static_assert(json::in_variant_order(kKinds));
constexpr auto kTexts = json::TaggedTexts::terse("enum Change");

// True for the entries made with K::unit: Begin, StopUpdate and MeasureAll.
bool is_unit(std::size_t i) { return kKinds[i].content == json::Content::None; }

// The change an approval carries is never absent: null is refused like any other non-change.
Result<void> read_inner_change(Reader& r, std::shared_ptr<const Change>& c) {
  // Read into a local first, so a failed read leaves the caller's pointer as it was.
  Change inner;
  if (auto ok = json::read_kinds(r, kTexts, kKinds, inner.v); !ok) return ok;
  // Moved into a const object, so copies of an approval can share one inner change without any of
  // them altering it through this pointer.
  c = std::make_shared<const Change>(std::move(inner));
  return {};
}
// Needs a non-null pointer, which is what read_inner_change and make_approved produce. Calling
// write_change again nests the inner change in the same form it would have on its own.
void write_inner_change(Writer& w, const std::shared_ptr<const Change>& c) { write_change(w, *c); }

}  // namespace

namespace change {
// Compares the inner changes by value. Comparing the shared pointers themselves would make two
// approvals parsed from the same text unequal, since each parse allocates its own inner change.
bool operator==(const Approved& a, const Approved& b) {
  // With both pointers set, the changes they point to are compared, recursing for nested
  // approvals. Otherwise the pointers are compared, which is true when both are null and false
  // when just one is.
  bool same_inner = (a.change && b.change) ? *a.change == *b.change : a.change == b.change;
  return same_inner && a.key == b.key && a.until_ms == b.until_ms && a.signature == b.signature;
}
}  // namespace change

// Takes its arguments by value and moves them on, so a caller that passes temporaries or moved
// objects pays for no copy of the change, key or signature.
change::Approved make_approved(Change inner, std::string key, std::int64_t until_ms,
                               Bytes signature) {
  return change::Approved{std::make_shared<const Change>(std::move(inner)), std::move(key),
                          until_ms, std::move(signature)};
}

// Relies on the table order; the same name serves as the tag in to_value and as the opening of
// debug_text.
std::string_view Change::name() const { return kKinds[v.index()].name; }

// Fills a default Change and hands it out only after a successful read; on failure the partly read
// object is dropped and the error passed on.
Result<Change> read_change(Reader& r) {
  Change c;
  if (auto ok = json::read_kinds(r, kTexts, kKinds, c.v); !ok) return std::unexpected(ok.error());
  return c;
}

// Same table and texts as read_change, but reads straight into the caller's object and gives back
// just the status.
Result<void> read_json(Reader& r, Change& c) { return json::read_kinds(r, kTexts, kKinds, c.v); }

// Passes read_change as the callback, so a whole document and a change inside a larger stream go
// through the same table.
Result<Change> parse_change(std::string_view text) {
  return json::read_document(text, read_change);
}

// Writing uses the table that reading uses, so kind names and field keys cannot drift apart
// between the two directions.
void write_change(Writer& w, const Change& c) { json::write_kinds(w, kKinds, c.v); }

std::string change_json(const Change& c) {
  Writer w;
  write_change(w, c);
  return w.take();
}

// Builds the generic value by hand rather than from the field records. A unit kind becomes a bare
// string such as "Begin"; a kind with content becomes an object with one key, such as
// {"RevokeKey": {"id": ...}}. A field added to a record above must be added here too.
nlohmann::json to_value(const Change& c) {
  std::size_t i = c.v.index();
  // Must come before the visit: otherwise Begin would reach the last branch and come out as
  // {"Begin": null} instead of "Begin".
  if (is_unit(i)) return std::string(kKinds[i].name);
  // The branches are if constexpr because each touches members the other alternatives lack, and
  // the explicit return type lets strings, arrays, objects and null share one lambda. The final
  // else is reached by no kind listed today, as the unit kinds have already returned. A new kind
  // with content but no branch would still compile and yield null.
  nlohmann::json value = std::visit(
      [&](const auto& x) -> nlohmann::json {
        using T = std::decay_t<decltype(x)>;
        // nlohmann reads a braced list of pairs that each begin with a string as an object, so
        // this gives {"id": ..., "person": ...} and not an array of arrays.
        if constexpr (std::is_same_v<T, change::SetPerson>)
          return {{"id", x.id}, {"person", to_value(x.person)}};
        else if constexpr (std::is_same_v<T, change::RemoveMember>)
          return {{"id", x.id}, {"revocation_ids", x.revocation_ids}};
        else if constexpr (std::is_same_v<T, change::SetName>)
          return x.name;
        else if constexpr (std::is_same_v<T, change::SetRelays>)
          return x.relays;
        else if constexpr (std::is_same_v<T, change::SetAnchors>)
          return x.anchors;
        else if constexpr (std::is_same_v<T, change::SetProbation>)
          return {{"id", x.id}, {"until_ms", x.until_ms}};
        else if constexpr (std::is_same_v<T, change::SetPolicy>)
          return to_value(x.policy);
        else if constexpr (std::is_same_v<T, change::Give>)
          return {{"to", x.to}, {"tokens", x.tokens}};
        else if constexpr (std::is_same_v<T, change::SetGroup>)
          return {{"name", x.name}, {"group", x.group ? to_value(*x.group) : nlohmann::json()}};
        else if constexpr (std::is_same_v<T, change::AddKey>)
          return {{"id", x.id}, {"key", to_value(x.key)}};
        else if constexpr (std::is_same_v<T, change::RevokeKey>)
          return {{"id", x.id}};
        else if constexpr (std::is_same_v<T, change::SetApiNetwork>)
          return x.network ? to_value(*x.network) : nlohmann::json();
        else if constexpr (std::is_same_v<T, change::OfferUpdate>)
          return to_value(x.offer);
        else if constexpr (std::is_same_v<T, change::UpdateFailed>)
          return {{"member", x.member}, {"version", x.version}};
        else if constexpr (std::is_same_v<T, change::AddApprover>)
          return {{"key", x.key}, {"name", x.name}};
        else if constexpr (std::is_same_v<T, change::RemoveApprover>)
          return {{"key", x.key}};
        else if constexpr (std::is_same_v<T, change::SetMethods>)
          return to_value(x.methods);
        else if constexpr (std::is_same_v<T, change::Approved>)
          return {{"change", to_value(*x.change)},
                  {"key", x.key},
                  {"until_ms", x.until_ms},
                  {"signature", x.signature}};
        else
          return nullptr;
      },
      c.v);
  // Wraps the content under the kind's name, even when the content is null: SetApiNetwork without
  // a network gives {"SetApiNetwork": null}.
  nlohmann::json out = nlohmann::json::object();
  out[std::string(kKinds[i].name)] = std::move(value);
  return out;
}

// Kinds with named fields are rendered as Name { field: value }, kinds with a single value as
// Name(value), and unit kinds as the bare name. An approval renders its inner change by calling
// this function again.
std::string debug_text(const Change& c) {
  // Copied into a std::string because the branches join it with +, which std::string_view does not
  // offer here.
  std::string name(c.name());
  return std::visit(
      [&](const auto& x) -> std::string {
        using T = std::decay_t<decltype(x)>;
        // Built for every kind but used just by those with named fields. Parts that have their own
        // debug_text go in through raw, since their text is finished; field would send it through
        // debug::text and quote it as a string.
        debug::Struct s(name);
        if constexpr (std::is_same_v<T, change::SetPerson>)
          return s.field("id", x.id).raw("person", debug_text(x.person)).str();
        else if constexpr (std::is_same_v<T, change::RemoveMember>)
          return s.field("id", x.id).field("revocation_ids", x.revocation_ids).str();
        else if constexpr (std::is_same_v<T, change::SetName>)
          return name + "(" + debug::text(x.name) + ")";
        else if constexpr (std::is_same_v<T, change::SetRelays>)
          return name + "(" + debug::text(x.relays) + ")";
        else if constexpr (std::is_same_v<T, change::SetAnchors>)
          return name + "(" + debug::text(x.anchors) + ")";
        else if constexpr (std::is_same_v<T, change::SetProbation>)
          return s.field("id", x.id).field("until_ms", x.until_ms).str();
        else if constexpr (std::is_same_v<T, change::SetPolicy>)
          return name + "(" + debug_text(x.policy) + ")";
        else if constexpr (std::is_same_v<T, change::Give>)
          return s.field("to", x.to).field("tokens", x.tokens).str();
        else if constexpr (std::is_same_v<T, change::SetGroup>)
          return s.field("name", x.name)
              .raw("group", x.group ? "Some(" + debug_text(*x.group) + ")" : "None")
              .str();
        else if constexpr (std::is_same_v<T, change::AddKey>)
          return s.field("id", x.id).raw("key", debug_text(x.key)).str();
        else if constexpr (std::is_same_v<T, change::RevokeKey>)
          return s.field("id", x.id).str();
        else if constexpr (std::is_same_v<T, change::SetApiNetwork>)
          return name + "(" +
                 (x.network ? "Some(" + debug_text(*x.network) + ")" : std::string("None")) + ")";
        else if constexpr (std::is_same_v<T, change::OfferUpdate>)
          return name + "(" + debug_text(x.offer) + ")";
        else if constexpr (std::is_same_v<T, change::UpdateFailed>)
          return s.field("member", x.member).field("version", x.version).str();
        else if constexpr (std::is_same_v<T, change::AddApprover>)
          return s.field("key", x.key).field("name", x.name).str();
        else if constexpr (std::is_same_v<T, change::RemoveApprover>)
          return s.field("key", x.key).str();
        else if constexpr (std::is_same_v<T, change::SetMethods>)
          return name + "(" + debug_text(x.methods) + ")";
        else if constexpr (std::is_same_v<T, change::Approved>)
          return s.raw("change", debug_text(*x.change))
              .field("key", x.key)
              .field("until_ms", x.until_ms)
              .field("signature", x.signature)
              .str();
        else
          return name;
      },
      c.v);
}

namespace {
// The deadline and signature are marked optional, while change keeps the default need.
constexpr auto kAsked = record("struct Asked", field<&Asked::change>("change"),
                               field<&Asked::until_ms>("until_ms", Need::Optional),
                               field<&Asked::signature>("signature", Need::Optional));
}  // namespace

TAVRIN_JSON_BY_TABLE(Asked, kAsked)

}  // namespace tavrin::consensus::state

/*
 * Gives each kind of administrative change its own plain struct and joins them in one variant, so
 * that a single type can be written, read back, compared and described. A caller builds one of the
 * structs, which converts to a Change; the writers turn it into JSON, the readers return it as a
 * Result, and code that acts on it asks for the kind it expects. The type is recursive, because an
 * approved change carries another change inside it. A new kind needs both its struct and a place
 * in the variant.
 */
#pragma once
// `Change`: one administrative change to the cluster, carried signed inside `Command::Signed`.
// Its compact JSON is exact to the byte, since approvals are checked against it written again.
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "tavrin/consensus/state/records.hpp"

namespace tavrin::consensus::state {

// Declared ahead because the types refer to each other: Approved points to a Change, and the
// variant in Change holds an Approved by value.
struct Change;

namespace change {
struct SetPerson {
  std::string id;
  Person person;
  friend bool operator==(const SetPerson&, const SetPerson&) = default;
};
// The command namespace has a struct with the same name and fields, as it has for SetName and
// SetRelays. They are distinct types and do not convert into each other.
struct RemoveMember {
  std::string id;
  std::vector<std::string> revocation_ids;
  friend bool operator==(const RemoveMember&, const RemoveMember&) = default;
};
struct SetName {
  std::string name;
  friend bool operator==(const SetName&, const SetName&) = default;
};
struct SetRelays {
  std::vector<std::string> relays;
  friend bool operator==(const SetRelays&, const SetRelays&) = default;
};
struct SetAnchors {
  std::vector<std::string> anchors;
  friend bool operator==(const SetAnchors&, const SetAnchors&) = default;
};
struct SetProbation {
  std::string id;
  std::int64_t until_ms = 0;
  friend bool operator==(const SetProbation&, const SetProbation&) = default;
};
// Has no fields, so the kind is the whole message and two of them are always equal; StopUpdate and
// MeasureAll work the same way.
struct Begin {
  friend bool operator==(const Begin&, const Begin&) = default;
};
struct SetPolicy {
  Policy policy;
  friend bool operator==(const SetPolicy&, const SetPolicy&) = default;
};
struct Give {
  std::string to;
  std::uint64_t tokens = 0;
  friend bool operator==(const Give&, const Give&) = default;
};
struct SetGroup {
  std::string name;
  // Nothing is a value of its own here and compares unequal to a Group whose fields are all
  // default.
  std::optional<Group> group;
  friend bool operator==(const SetGroup&, const SetGroup&) = default;
};
struct AddKey {
  std::string id;
  ApiKey key;
  friend bool operator==(const AddKey&, const AddKey&) = default;
};
struct RevokeKey {
  std::string id;
  friend bool operator==(const RevokeKey&, const RevokeKey&) = default;
};
struct SetApiNetwork {
  std::optional<ApiNetwork> network;
  friend bool operator==(const SetApiNetwork&, const SetApiNetwork&) = default;
};
struct OfferUpdate {
  Offer offer;
  friend bool operator==(const OfferUpdate&, const OfferUpdate&) = default;
};
struct StopUpdate {
  friend bool operator==(const StopUpdate&, const StopUpdate&) = default;
};
struct UpdateFailed {
  std::string member;
  std::string version;
  friend bool operator==(const UpdateFailed&, const UpdateFailed&) = default;
};
struct MeasureAll {
  friend bool operator==(const MeasureAll&, const MeasureAll&) = default;
};
struct AddApprover {
  std::string key;
  std::string name;
  friend bool operator==(const AddApprover&, const AddApprover&) = default;
};
struct RemoveApprover {
  std::string key;
  friend bool operator==(const RemoveApprover&, const RemoveApprover&) = default;
};
struct SetMethods {
  Methods methods;
  friend bool operator==(const SetMethods&, const SetMethods&) = default;
};
struct Approved {
  std::shared_ptr<const Change>
      change;  // never null; shared because a change is immutable once built
  std::string key;
  std::int64_t until_ms = 0;
  Bytes signature;
  // Not defaulted like the others: a defaulted comparison would compare the shared pointers by
  // address, so equal changes held in separate allocations would differ.
  friend bool operator==(const Approved& a, const Approved& b);
};
}  // namespace change

struct Change {
  using Variant =
      std::variant<change::SetPerson, change::RemoveMember, change::SetName, change::SetRelays,
                   change::SetAnchors, change::SetProbation, change::Begin, change::SetPolicy,
                   change::Give, change::SetGroup, change::AddKey, change::RevokeKey,
                   change::SetApiNetwork, change::OfferUpdate, change::StopUpdate,
                   change::UpdateFailed, change::MeasureAll, change::AddApprover,
                   change::RemoveApprover, change::SetMethods, change::Approved>;
  Variant v;

  // Names Begin explicitly, since a plain default would pick the first alternative, SetPerson.
  // Code that needs an object to read into can therefore start from a change without data.
  Change() : v(change::Begin{}) {}
  // Implicit, so a struct such as Give can be passed where a Change is expected. The constraint
  // keeps Change itself out: copying a non-const Change would otherwise match this template better
  // than the copy constructor, and the variant cannot be built from a Change.
  template <class T>
    requires(!std::is_same_v<std::decay_t<T>, Change>)
  Change(T&& x) : v(std::forward<T>(x)) {}
  template <class T>
  const T* get() const {
    // Null when another kind is held. The pointer leads into this object, so it must not be used
    // after the change is assigned to or destroyed.
    return std::get_if<T>(&v);
  }
  std::string_view name() const;
  friend bool operator==(const Change&, const Change&) = default;
};

change::Approved make_approved(Change inner, std::string key, std::int64_t until_ms,
                               Bytes signature);

void write_change(json::Writer& w, const Change& c);
std::string change_json(const Change& c);  // compact JSON
// Takes the value at the reader's position, so a change can be read from inside a larger document.
Result<Change> read_change(json::Reader& r);
Result<Change> parse_change(std::string_view text);  // one whole document

// Hooks for the generic JSON helpers.
inline void write_json(json::Writer& w, const Change& c) { write_change(w, c); }
Result<void> read_json(json::Reader& r, Change& c);

// The generic value of a change: {"Give":{"to":..,"tokens":..}}, "Begin", ...
nlohmann::json to_value(const Change& c);

// Give { to: "p1", tokens: 5 }
std::string debug_text(const Change& c);

// `Asked`: an approval question that waits for an approver's answer.
struct Asked {
  Change change;
  // Approved always has a deadline and a signature; here each may be absent, which is distinct
  // from a zero time or empty bytes.
  std::optional<std::int64_t> until_ms;
  std::optional<Bytes> signature;
  friend bool operator==(const Asked&, const Asked&) = default;
};
void write_json(json::Writer& w, const Asked& v);
Result<void> read_json(json::Reader& r, Asked& v);

}  // namespace tavrin::consensus::state

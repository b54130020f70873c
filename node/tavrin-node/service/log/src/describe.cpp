// The audit texts of changes.
#include "tavrin/service/log/describe.hpp"

#include "tavrin/device/budget_text.hpp"

#include <fmt/format.h>

#include "tavrin/protocol/wire.hpp"
#include "tavrin/v1/device.hpp"

namespace tavrin::service::log {

namespace cs = consensus::state;
namespace ch = consensus::state::change;

namespace {

// The return after the switch covers a number outside the enum, which then reads as the lowest
// role.
std::string role_word(cs::Role r) {
  switch (r) {
    case cs::Role::Admin: return "administrator";
    case cs::Role::Developer: return "developer";
    case cs::Role::User: return "user";
  }
  return "user";
}

const char* on_off(bool b) { return b ? "on" : "off"; }

// The separator goes before each item but the first, so an empty list gives an empty text and one
// item stands alone.
std::string join(const std::vector<std::string>& xs, std::string_view sep) {
  std::string out;
  for (std::size_t i = 0; i < xs.size(); ++i) {
    if (i) out += sep;
    out += xs[i];
  }
  return out;
}

}  // namespace

// Shortens an id to its first 10 bytes, so a key of 64 hex digits shows 10 of them. In UTF-8 a
// byte of the form 10xxxxxx continues a character; if the byte after the cut is one, the cut would
// split a character and the whole id is returned.
std::string short_id(std::string_view id) {
  if (id.size() > 10 && (static_cast<unsigned char>(id[10]) & 0xc0) != 0x80)
    return std::string(id.substr(0, 10));
  return std::string(id);
}

// These texts are more than display: submit_change recognises its own change by comparing this
// text with the newest audit entry. The result must therefore depend on the change alone, not on
// the time, the locale or the state, and a new wording affects that comparison too.
std::string describe_change(const cs::Change& change) {
  return std::visit(
      [](const auto& x) -> std::string {
        using T = std::decay_t<decltype(x)>;
        // The kinds are told apart at compile time. A new kind without a branch falls to the last
        // one, which compiles only if it has a change member to follow.
        if constexpr (std::is_same_v<T, ch::SetPerson>) {
          std::string s = short_id(x.id) + " is a " + role_word(x.person.role);
          // Department, group and reserve are added only when set, so a plain user reads as just
          // "is a user".
          if (!x.person.department.empty()) s += ", department " + x.person.department;
          if (!x.person.group.empty()) s += ", group " + x.person.group;
          if (x.person.reserve) s += ", nobody's: earns for the reserve";
          return s;
        } else if constexpr (std::is_same_v<T, ch::RemoveMember>) {
          return "Removed " + short_id(x.id);
        } else if constexpr (std::is_same_v<T, ch::SetName>) {
          return "Named the cluster " + x.name;
        } else if constexpr (std::is_same_v<T, ch::SetRelays>) {
          return "Set " + std::to_string(x.relays.size()) + " relays";
        } else if constexpr (std::is_same_v<T, ch::SetAnchors>) {
          // Without anchors the restriction is gone, so the text names the effect and not "0
          // anchors".
          if (x.anchors.empty()) return "Let every computer vote";
          return "Kept the vote to " + std::to_string(x.anchors.size()) + " anchors";
        } else if constexpr (std::is_same_v<T, ch::SetProbation>) {
          // Zero or a negative time ends the probation; a positive one starts it. The text leaves
          // out the giver and the time.
          return x.until_ms <= 0 ? "Ended a giver's probation" : "Put a new giver on probation";
        } else if constexpr (std::is_same_v<T, ch::Begin>) {
          return "Began signing changes";
        } else if constexpr (std::is_same_v<T, ch::SetPolicy>) {
          std::string s = "Tokens: ";
          // The daily amount is shown only when tokens are not earned by giving, for example
          // "Tokens: 50 tokens a day, reserve 10%".
          s += x.policy.earn ? std::string("earn by giving")
                             : std::to_string(x.policy.daily) + " tokens a day";
          return s + ", reserve " +
                 std::to_string(static_cast<unsigned>(x.policy.reserve_percent)) + "%";
        } else if constexpr (std::is_same_v<T, ch::Give>) {
          return "Gave " + short_id(x.to) + " " + std::to_string(x.tokens) +
                 " tokens from the reserve";
        } else if constexpr (std::is_same_v<T, ch::SetGroup>) {
          // No group body means removal. This must be tested first, because the lines below read
          // through it.
          if (!x.group) return "Took the group " + x.name + " away";
          // If the stored bytes do not decode, the empty budget is described instead, so the audit
          // still gets a text. Refusing such bytes is left to check_change.
          v1::Budget budget;
          if (auto b = protocol::decode_message<v1::Budget>(x.group->budget))
            budget = std::move(*b);
          // An empty model list means no restriction, and is written out so that the entry does
          // not end in nothing.
          std::string models =
              x.group->models.empty() ? std::string("every model") : join(x.group->models, ", ");
          return "Set the group " + x.name + ": " + device::describe_budget(&budget) + "; " +
                 models;
        } else if constexpr (std::is_same_v<T, ch::AddKey>) {
          // Gives the id, the name and the owner; the key's hash stays out of the audit text.
          return "Made the API key " + x.id + " (" + x.key.name + ") for " + short_id(x.key.owner);
        } else if constexpr (std::is_same_v<T, ch::RevokeKey>) {
          return "Revoked the API key " + x.id;
        } else if constexpr (std::is_same_v<T, ch::SetApiNetwork>) {
          // The missing network is the closing of the API, and has to be handled before it is
          // dereferenced on the next line.
          if (!x.network) return "Closed the API to the office network";
          const auto& n = *x.network;
          // Port 0 is shown as 7603, so the entry names a real port: 2 gateways with port 0 read
          // "on 2 gateway(s), port 7603".
          std::string s = "Opened the API to the office network on " +
                          std::to_string(n.gateways.size()) + " gateway(s), port " +
                          std::to_string(n.port == 0 ? 7603 : n.port) + ", from " +
                          join(n.allowed, ", ");
          if (n.http) s += ", plain HTTP let in";
          return s;
        } else if constexpr (std::is_same_v<T, ch::OfferUpdate>) {
          return "Offered Tavrin " + x.offer.version + " to the devices, " +
                 std::to_string(x.offer.at_once) + " at a time";
        } else if constexpr (std::is_same_v<T, ch::StopUpdate>) {
          return "Stopped the update";
        } else if constexpr (std::is_same_v<T, ch::UpdateFailed>) {
          // Names the member and the version, since no administrator asked for this stop and the
          // entry has to explain it.
          return "Stopped the update by itself: " + short_id(x.member) + " did not come back on " +
                 x.version;
        } else if constexpr (std::is_same_v<T, ch::MeasureAll>) {
          return "Asked every device to measure itself again";
        } else if constexpr (std::is_same_v<T, ch::AddApprover>) {
          return "Enrolled the Tavrin Key " + x.name;
        } else if constexpr (std::is_same_v<T, ch::RemoveApprover>) {
          // The change carries only the key, so the entry shows its short form, while enrolling
          // shows the name.
          return "Took the Tavrin Key " + short_id(x.key) + " out";
        } else if constexpr (std::is_same_v<T, ch::SetMethods>) {
          return std::string("Besides an Tavrin Key: the computer's own lock ") +
                 on_off(x.methods.system_lock) + ", a phone's fingerprint " +
                 on_off(x.methods.phone);
        } else {
          // An approval takes the text of the change it wraps, so the audit tells what was done.
          // That is why submit_change looks for the approver's key to recognise it. The check
          // refuses an approval inside an approval, so for accepted changes this goes one level
          // down.
          return describe_change(*x.change);
        }
      },
      change.v);
}

}  // namespace tavrin::service::log

// The check of an administrator's change against a copy of the agreed state.
#include "tavrin/service/log/checks.hpp"

#include <cmath>
#include <limits>

#include "tavrin/common/trim.hpp"
#include "tavrin/protocol/wire.hpp"
#include "tavrin/v1/device.hpp"

#include "tavrin/common/utf8.hpp"
#include "tavrin/service/people/rights.hpp"
#include "tavrin/service/people/tokens.hpp"

namespace tavrin::service::log {

namespace cs = consensus::state;
namespace ch = consensus::state::change;

namespace {

// The ceiling that check_change uses when it turns tokens into thousandths: a product that would
// not fit in 64 bits is held here instead of wrapping round to a small number.
constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();

bool is_member(const Agreed& s, const std::string& id) { return s.members.contains(id); }

// A budget's shares and hours as a device can follow them (the group's budget check).
bool budget_ok(const v1::Budget& b) {
  // NaN has to be tested by itself, because both range comparisons are false for it and it would
  // pass as a share. The ends 0 and 1 are allowed.
  if (std::isnan(b.gpu_share) || b.gpu_share < 0.0f || b.gpu_share > 1.0f) return false;
  for (const auto& w : b.hours) {
    // Minutes count from midnight. A start runs from 0 to 1439, while an end may also be 1440, so
    // that a window can reach the end of the day.
    if (w.start_minute >= 1440 || w.end_minute > 1440) return false;
    // Seven bits, one for each weekday: 127 sets all of them, and 128 would set an eighth.
    if (w.weekdays >= 128) return false;
  }
  // A budget with no hour windows gets here on its share alone.
  return true;
}

// The check's refusals by kind: a request that does not read as it must, a member it names that
// is not there, and a state of the cluster that does not allow it.
std::optional<Error> refuse_invalid(std::string text) {
  // The three helpers return an optional, so that a branch of the check can return a refusal
  // directly; an empty optional means that the change is allowed.
  return Error(ErrorKind::Invalid, std::move(text));
}
std::optional<Error> refuse_missing(std::string text) {
  return Error(ErrorKind::NotFound, std::move(text));
}
std::optional<Error> refuse_unmet(std::string text) {
  return Error(ErrorKind::Precondition, std::move(text));
}

}  // namespace

bool has_control_character(std::string_view text) { return count_characters(text).second; }

// Keys are stored by id, so finding a hash means walking all of them. AddKey needs this beside the
// id lookup, or one key could be listed under two ids.
bool key_hash_taken(const Agreed& state, std::string_view hash) {
  for (const auto& [id, key] : state.keys)
    if (key.hash == hash) return true;
  return false;
}

// Handles the three approver changes for check_change, which passes them on at the end of its
// chain. Any other kind of change gets an empty result here, which means no refusal and not that
// it was checked.
std::optional<Error> check_approver_change(const Agreed& state, const Change& change) {
  if (auto a = change.get<ch::AddApprover>()) {
    // Both tests are needed for the text form: 64 hex digits are the 32 bytes of an Ed25519 key,
    // and the digits must also decode.
    if (a->key.size() != 64 || !cs::decode_signer(a->key))
      return refuse_unmet("an Tavrin Key is an Ed25519 public key, in hex");
    if (state.approvers.contains(a->key))
      return refuse_unmet("this Tavrin Key is enrolled already");
    // The limit counts characters of the name as sent, spaces at the ends included; trimming
    // serves only to refuse a name that is blank.
    auto [n, control] = count_characters(a->name);
    if (trim_unicode(a->name).empty() || n > 60 || control)
      return refuse_invalid("an Tavrin Key has a name of 60 characters at most");
  } else if (auto r = change.get<ch::RemoveApprover>()) {
    if (!state.approvers.contains(r->key)) return refuse_unmet("no such Tavrin Key");
  } else if (auto ap = change.get<ch::Approved>()) {
    // An approval wraps another change. Refusing a wrapped approval keeps the nesting one level
    // deep.
    if (ap->change->get<ch::Approved>()) return refuse_unmet("an approval approves one change");
  }
  return std::nullopt;
}

// Tests the change against one copy of the state and returns the first refusal, without altering
// anything. The branches exclude each other, and a kind with no branch, such as SetRelays or
// MeasureAll, is accepted as it is.
std::optional<Error> check_change(const Agreed& state, const Change& change,
                                  const std::optional<ClusterId>& cluster_key) {
  constexpr const char* kOneAdmin =
      "a cluster keeps one administrator at least: make another one first";
  if (auto p = change.get<ch::SetPerson>()) {
    if (!is_member(state, p->id)) return refuse_missing("no such member");
    auto [n, control] = count_characters(p->person.department);
    if (n > 60 || control)
      return refuse_invalid(
          "a department's name is 60 characters at most, with no control characters");
    // An empty group means that the person is in none, so only a group that is named has to exist.
    if (!p->person.group.empty() && !state.groups.contains(p->person.group))
      return refuse_unmet("no such group");
    // Making or keeping someone an administrator cannot leave the cluster without one, so the
    // count is made only for the other roles.
    if (p->person.role != cs::Role::Admin && people::leaves_no_admin(state, p->id, cluster_key))
      return refuse_unmet(kOneAdmin);
  } else if (auto r = change.get<ch::RemoveMember>()) {
    if (people::leaves_no_admin(state, r->id, cluster_key)) return refuse_unmet(kOneAdmin);
  } else if (auto n = change.get<ch::SetName>()) {
    if (trim_unicode(n->name).empty()) return refuse_unmet("a cluster has a name");
  } else if (auto a = change.get<ch::SetAnchors>()) {
    // An empty list passes the loop; it lifts the restriction and lets every computer vote.
    for (const auto& id : a->anchors)
      if (!is_member(state, id)) return refuse_unmet("an anchor is a member of the cluster");
  } else if (auto pol = change.get<ch::SetPolicy>()) {
    if (pol->policy.reserve_percent > 90)
      return refuse_invalid("the reserve is 90 percent at most");
  } else if (auto g = change.get<ch::Give>()) {
    // This comes before the reserve is worked out, since without a policy nothing is counted.
    if (!state.policy) return refuse_unmet("no policy is set: nothing is counted yet");
    if (!is_member(state, g->to)) return refuse_missing("no such member");
    // The reserve is compared in thousandths of a token: 5 tokens become 5000. The division comes
    // first, so that a huge request becomes kMax and does not overflow into an amount the reserve
    // could hold.
    const std::uint64_t milli = g->tokens > kMax / 1000 ? kMax : g->tokens * 1000;
    if (g->tokens == 0 || milli > people::reserve_tokens_left(state))
      return refuse_unmet("the reserve does not hold that many tokens");
  } else if (auto grp = change.get<ch::SetGroup>()) {
    // The trimmed name is what is measured and what is compared with the people's groups below, so
    // " lab " is treated as "lab".
    const std::string name(trim_unicode(grp->name));
    auto [count, control] = count_characters(name);
    if (count < 1 || count > 40 || control)
      return refuse_invalid("a group's name is 1 to 40 characters, with no control characters");
    // A change without a group body takes the group away, which is refused while a person still
    // names it.
    if (!grp->group) {
      for (const auto& [id, person] : state.people)
        if (person.group == name) return refuse_unmet("devices are in the group: move them first");
    } else {
      auto budget = protocol::decode_message<v1::Budget>(grp->group->budget);
      if (!budget || !budget_ok(*budget))
        return refuse_invalid("the group's hours or shares are not ones");
    }
  } else if (auto k = change.get<ch::AddKey>()) {
    if (!is_member(state, k->key.owner)) return refuse_missing("no such member");
    auto [count, control] = count_characters(k->key.name);
    if (trim_unicode(k->key.name).empty() || count > 60 || control)
      return refuse_invalid("a key's name is 1 to 60 characters, with no control characters");
    if (k->key.hash.size() != 64) return refuse_unmet("that key is one already");
    if (state.keys.contains(k->id) || key_hash_taken(state, k->key.hash))
      return refuse_unmet("that key is one already");
    // Each source must parse as an address or a range; a key with no sources listed passes.
    for (const auto& f : k->key.from)
      if (!cs::is_address_or_range(f))
        return refuse_unmet("a key comes from an address or a range, 10.0.5.31 or 10.0.5.0/24");
    if (k->key.system && !people::is_admin(state, k->key.owner, std::nullopt))
      return refuse_unmet("a system's key is an administrator's");
  } else if (auto rk = change.get<ch::RevokeKey>()) {
    // A SetApiNetwork without a network closes the API. It fails this condition, matches no later
    // branch and is accepted.
    if (!state.keys.contains(rk->id)) return refuse_unmet("no such key");
  } else if (auto api = change.get<ch::SetApiNetwork>(); api && api->network) {
    const auto& net = *api->network;
    // Starting from "not empty" makes one flag cover both rules: an empty list fails, and so does
    // a single gateway that is not a member. The allowed addresses below work the same way.
    bool gateways = !net.gateways.empty();
    for (const auto& gateway : net.gateways) gateways = gateways && is_member(state, gateway);
    if (!gateways)
      return refuse_unmet("the office API opens on one gateway at least, a member of the cluster");
    bool allowed = !net.allowed.empty();
    for (const auto& x : net.allowed) allowed = allowed && cs::is_address_or_range(x);
    if (!allowed)
      return refuse_unmet(
          "the office API names the addresses that may call: an address or a range, 10.0.5.0/24");
    // Port 0 passes because it stands for the default port, which the audit text fills in.
    if (net.port >= 1 && net.port <= 1023)
      return refuse_unmet("the office API opens on a port from 1024 on");
  } else if (auto o = change.get<ch::OfferUpdate>()) {
    if (trim_unicode(o->offer.version).empty() || o->offer.files.empty())
      return refuse_unmet("an update offers a version and its installers");
    // Only an offer still running blocks the same version; once stopped, it can be offered again.
    if (state.update && !state.update->stopped && state.update->offer.version == o->offer.version)
      return refuse_unmet("this version is being offered already");
  } else if (change.get<ch::StopUpdate>()) {
    if (!state.update || state.update->stopped) return refuse_unmet("no update is being offered");
  } else if (auto f = change.get<ch::UpdateFailed>()) {
    // The version must match the running offer, so that a late failure report about an earlier
    // version cannot stop a newer one.
    if (!state.update || state.update->stopped || state.update->offer.version != f->version)
      return refuse_unmet("no such update is being offered");
  } else if (change.get<ch::AddApprover>() || change.get<ch::RemoveApprover>() ||
             change.get<ch::Approved>()) {
    return check_approver_change(state, change);
  }
  return std::nullopt;
}

// The form the log's apply uses: the same check, reduced to its text. The kind of error is dropped
// here, so a caller that needs it calls check_change.
std::optional<std::string> validate_change(const Agreed& state, const Change& change,
                                           const std::optional<ClusterId>& cluster_key) {
  auto refused = check_change(state, change, cluster_key);
  if (!refused) return std::nullopt;
  return std::move(refused->message);
}

}  // namespace tavrin::service::log

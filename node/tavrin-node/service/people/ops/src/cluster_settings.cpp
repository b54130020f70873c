// The cluster's name and relays, and the people behind member devices.
#include "tavrin/service/people/cluster_settings.hpp"

#include <algorithm>
#include <array>
#include <utility>

#include "tavrin/consensus/state/apply.hpp"
#include "tavrin/membership/token.hpp"
#include "tavrin/network/relay.hpp"
#include "tavrin/service/log/presence.hpp"
#include "tavrin/service/people/authorize.hpp"
#include "tavrin/service/people/ids.hpp"
#include "tavrin/service/people/people_change.hpp"
#include "tavrin/service/people/rights.hpp"

namespace tavrin::service::people {

namespace cs = consensus::state;

namespace {

// Turns two requests into changes of the agreed state: one for the cluster's name and relays, one
// for the person behind a member device. update_cluster tests the right, the computer and the
// presence itself, then writes up to two separate changes, the name first. set_person only checks
// and shapes its request and leaves the rest to run_people_change.
Refusal settings_refusal(std::string text, RefusalKind kind = RefusalKind::failed_precondition) {
  return Refusal{std::move(text), kind};
}

// Matches the whole word in lower case: "admin" and "administrator" both give Admin, while "Admin"
// gives nothing.
std::optional<cs::Role> role_of_word(std::string_view word) {
  static constexpr std::array<std::pair<std::string_view, cs::Role>, 4> kWords{{
      {"admin", cs::Role::Admin},
      {"administrator", cs::Role::Admin},
      {"developer", cs::Role::Developer},
      {"user", cs::Role::User},
  }};
  for (const auto& [w, role] : kWords)
    if (w == word) return role;
  return std::nullopt;
}

// The relay list with `remove` dropped and `add` moved (or put) last; empty texts leave it be.
std::vector<std::string> edited_relays(std::vector<std::string> list, const std::string& add,
                                       const std::string& remove) {
  // Removing comes before adding, so an address given as both ends up in the list. From a, b, c
  // with `add` a and `remove` b the result is c, a.
  if (!remove.empty()) std::erase(list, remove);
  if (!add.empty()) {
    // Drops an earlier entry first, so that adding a known relay moves it and does not double it.
    std::erase(list, add);
    list.push_back(add);
  }
  return list;
}

}  // namespace

network::Task<std::optional<Refusal>> update_cluster(PeopleParts parts,
                                                     v1::UpdateClusterRequest request) {
  // 1-3. The caller's right, a computer, and someone confirmed at it.
  auto admin = authorize_caller(parts);
  // A failed test of the right is told apart from a clear no, which is permission_denied below.
  if (!admin) co_return settings_refusal(std::move(admin.error().message));
  if (!*admin)
    co_return settings_refusal("only an admin changes the cluster", RefusalKind::permission_denied);
  if (!parts.log.runs_raft())
    co_return settings_refusal("only a computer of the cluster changes it");
  // Comes last of the three, so a caller without the right is refused before presence matters.
  if (auto refused = log::presence_check(parts.device.data()))
    co_return settings_refusal(std::move(*refused));
  // With a key app enrolled, a change that is not an everyday one waits for its approval.
  auto waits_for_key = [&](const cs::Change& change) {
    // Reads the agreed state at each call, because the rename may have changed it by the time the
    // relays are tested.
    return queue_unless_without_key(parts, *parts.log.agreed(), change, log::now_unix_ms());
  };
  // 4. The name; when it fails, the relays are left alone.
  if (std::string name = cs::trim_unicode(request.name); !name.empty()) {
    cs::Change rename = cs::change::SetName{std::move(name)};
    // A rename that waits for approval also ends the request, before its relays are looked at.
    if (auto waiting = waits_for_key(rename)) co_return refusal_of(std::move(*waiting));
    if (auto refused = co_await parts.log.submit_change(std::move(rename)))
      co_return settings_refusal(std::move(*refused));
  }
  // 5-8. The relays, edited from this device's own list.
  const std::string add = cs::trim_unicode(request.add_relay);
  const std::string remove = cs::trim_unicode(request.remove_relay);
  // A request that names no relay is complete here, also when it had no name either.
  if (add.empty() && remove.empty()) co_return std::nullopt;
  // Refusals from here on do not take back the name, which was written as a change of its own.
  if (!parts.store) co_return settings_refusal("the state store is not open");
  auto list = device::read_relays(*parts.store);
  if (!list) co_return settings_refusal(list.error().message);
  // Only the address to add must parse; the one to remove is just compared as text, so an entry
  // that no longer parses can still be removed.
  if (!add.empty())
    if (auto parsed = network::parse_relay_address(add); !parsed)
      co_return settings_refusal(parsed.error().message);
  // 9. Written as a whole, also when nothing changed.
  cs::Change relays = cs::change::SetRelays{edited_relays(std::move(*list), add, remove)};
  if (auto waiting = waits_for_key(relays)) co_return refusal_of(std::move(*waiting));
  if (auto refused = co_await parts.log.submit_change(std::move(relays)))
    co_return settings_refusal(std::move(*refused));
  co_return std::nullopt;
}

network::Task<std::optional<Refusal>> set_person(PeopleParts parts, v1::SetPersonRequest request) {
  // An Ed25519 public key has 32 bytes, and its hexadecimal form becomes the member id in the
  // change.
  if (!request.member || request.member->ed25519_public_key.size() != 32)
    co_return Refusal{"the request names no member", RefusalKind::invalid_argument};
  const auto role = role_of_word(cs::trim_unicode(request.role));
  if (!role)
    co_return Refusal{"the role is admin, developer or user", RefusalKind::invalid_argument};
  // Filled from the request alone, without reading the person recorded so far, so a department or
  // group left empty goes into the change as empty.
  cs::Person person;
  person.role = *role;
  person.department = cs::trim_unicode(request.department);
  person.reserve = request.reserve;
  person.group = cs::trim_unicode(request.group);
  cs::Change change =
      cs::change::SetPerson{bytes_to_hex(request.member->ed25519_public_key), std::move(person)};
  // The error keeps its kind on the way out through refusal_of.
  if (auto refused = co_await run_people_change(std::move(parts), std::move(change)))
    co_return refusal_of(std::move(*refused));
  co_return std::nullopt;
}

}  // namespace tavrin::service::people

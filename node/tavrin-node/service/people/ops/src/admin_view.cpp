// The admin view of an administrator's phone.
#include "tavrin/service/people/admin_view.hpp"

#include "tavrin/common/json_io.hpp"
#include "tavrin/common/time.hpp"
#include "tavrin/service/people/rights.hpp"
#include "tavrin/service/people/tokens.hpp"

namespace tavrin::service::people {

namespace {

// Gathers the agreed state, the open token requests and the number of waiting changes into one
// JSON document for administrators. admin_view collects the live inputs from PeopleParts and hands
// them to build_admin_view, which works from its arguments and touches no queue or store. Usage
// figures belong to the day that now_ms falls in, counted in whole days since 1970 in UTC.
constexpr std::int64_t kDayMs = 86'400'000;

// Rounds down on both sides of zero, where plain division would put the day before 1970 into day 0
// as well: -1 gives -((1 + 86399999) / 86400000) = -1, and -86400001 gives -2.
std::int64_t day_of(std::int64_t ms) {
  return ms >= 0 ? ms / kDayMs : -((-ms + kDayMs - 1) / kDayMs);
}

}  // namespace

nlohmann::ordered_json build_admin_view(const consensus::state::Agreed& snapshot,
                                        std::int64_t now_ms,
                                        const std::optional<ClusterId>& cluster,
                                        const std::vector<Request>& open_requests,
                                        std::size_t waiting) {
  // Built as a sorted map, so that every object's keys come out in ascending byte order.
  using Sorted = nlohmann::json;
  Sorted view = Sorted::object();

  const auto day = snapshot.usage.find(day_of(now_ms));
  // Has a name of its own because `today` may refer to it until the end of the function.
  const std::map<std::string, std::uint64_t> no_usage;
  const auto& today = day == snapshot.usage.end() ? no_usage : day->second;

  Sorted key_list = Sorted::array();
  for (const auto& [id, key] : snapshot.keys) {
    // Usage by API keys is kept in the same map as other usage, told apart by the "key:" prefix; a
    // key without an entry today shows 0.
    const auto used = today.find("key:" + id);
    key_list.push_back(Sorted{{"id", id},
                              {"name", key.name},
                              {"system", key.system},
                              {"tokensDay", key.tokens_day},
                              {"usedToday", used == today.end() ? 0 : used->second}});
  }
  view["apiKeyList"] = std::move(key_list);
  view["apiKeys"] = snapshot.keys.size();
  if (snapshot.api_network) {
    // Of the gateways only their number goes out.
    view["apiNetwork"] = Sorted{{"allowed", snapshot.api_network->allowed},
                                {"gateways", snapshot.api_network->gateways.size()},
                                {"http", snapshot.api_network->http}};
  } else {
    // Null instead of a missing key, as for policy and update below, so every view has the same
    // top-level keys.
    view["apiNetwork"] = nullptr;
  }
  view["auditEntries"] = snapshot.audit.size();
  Sorted groups = Sorted::array();
  for (const auto& [name, group] : snapshot.groups) groups.push_back(name);
  view["groups"] = std::move(groups);
  // Counts the approvers; the number of API keys is under "apiKeys".
  view["keys"] = snapshot.approvers.size();
  view["members"] = snapshot.members.size();
  view["methods"] = Sorted{{"phone", snapshot.methods.phone},
                           {"systemLock", snapshot.methods.system_lock},
                           {"tokensADay", snapshot.methods.tokens_a_day}};
  Sorted people_list = Sorted::array();
  // Walks the members, so a person recorded for a device that is no member does not appear.
  for (const auto& [id, token] : snapshot.members) {
    const auto person = people::lookup_person(snapshot, id, cluster);
    people_list.push_back(Sorted{{"department", person.department},
                                 {"group", person.group},
                                 {"id", id},
                                 {"reserve", person.reserve},
                                 {"role", std::string(people::role_word(person.role))},
                                 {"tokensLeft", people::tokens_shown(people::tokens_left_milli(
                                                    snapshot, id, now_ms, cluster))}});
  }
  view["people"] = std::move(people_list);
  if (snapshot.policy) {
    view["policy"] = Sorted{{"daily", snapshot.policy->daily},
                            {"departments", snapshot.policy->departments},
                            {"earn", snapshot.policy->earn},
                            {"reservePercent", snapshot.policy->reserve_percent}};
  } else {
    view["policy"] = nullptr;
  }
  Sorted requests = Sorted::array();
  for (const auto& r : open_requests)
    requests.push_back(Sorted{
        {"at_ms", r.at_ms}, {"member", r.member}, {"reason", r.reason}, {"tokens", r.tokens}});
  view["requests"] = std::move(requests);
  // reserve_tokens_left counts in thousandths of a token, hence the division: 5000 is shown as 5.
  view["reserveTokens"] = people::reserve_tokens_left(snapshot) / 1000;
  if (snapshot.update) {
    view["update"] =
        Sorted{{"stopped", snapshot.update->stopped}, {"version", snapshot.update->offer.version}};
  } else {
    view["update"] = nullptr;
  }
  // A day without usage comes out as {} and not as null.
  view["usedToday"] = today.empty() ? Sorted::object() : Sorted(today);
  view["waiting"] = waiting;
  // ordered_json keeps the order in which keys are inserted, and the sorted map hands them over in
  // ascending order.
  return nlohmann::ordered_json(view);
}

nlohmann::ordered_json admin_view(const PeopleParts& parts,
                                  const consensus::state::Agreed& snapshot, std::int64_t now_ms) {
  // Read against the same snapshot and time as the rest of the view.
  const auto open = parts.requests->token_requests(snapshot, now_ms);
  return build_admin_view(snapshot, now_ms, parts.device.cluster(), open,
                          changes_waiting(*parts.waiting));
}

// Reads the clock itself; the count leaves out expired changes but does not remove them from the
// queue.
std::size_t changes_waiting(const ApprovalQueue& waiting) { return waiting.count(now_unix_ms()); }

}  // namespace tavrin::service::people

// The cluster snapshot, assembled from its parts: this device's own state, the agreed state on a
// computer, and what a computer last told a phone.
#include "tavrin/service/snapshot/cluster_snapshot.hpp"

#include "tavrin/device/state_store.hpp"
#include "tavrin/service/people/rights.hpp"
#include "tavrin/service/people/tokens.hpp"

namespace tavrin::service::snapshot {

namespace cs = consensus::state;

namespace {

v1::NodeId node_message(const NodeId& id) {
  return v1::NodeId{.ed25519_public_key = Bytes(id.bytes.begin(), id.bytes.end())};
}

template <class T>
T call_or(const std::function<T()>& f, T fallback = T{}) {
  return f ? f() : std::move(fallback);
}

// The stored relay texts as addresses written back as text; nothing when either step fails. The
// address alone is shown: a relay's token is a secret and stays out of views.
std::vector<std::string> relay_texts(const DeviceSide& device) {
  if (!device.relays) return {};
  auto stored = device.relays();
  if (!stored) return {};
  auto parsed = tavrin::device::parse_relay_urls(*stored);
  if (!parsed) return {};
  std::vector<std::string> out;
  out.reserve(parsed->size());
  for (auto& relay : *parsed) out.push_back(std::move(relay.url));
  return out;
}

}  // namespace

void fill_device_part(v1::ClusterSnapshot& out, const DeviceSide& device, const GossipSide& gossip,
                      const PlanSide& plans, std::int64_t now_ms) {
  out.id = v1::ClusterId{.ed25519_public_key =
                             Bytes(device.cluster_id.bytes.begin(), device.cluster_id.bytes.end())};
  out.name = call_or(device.name);
  out.this_node = node_message(device.this_node);
  out.can_invite = device.holds_cluster_key;

  const auto table = call_or(gossip.devices);
  for (const NodeId& member : call_or(device.members)) {
    if (auto it = table.find(member); it != table.end())
      out.devices.push_back(it->second);
    else
      out.devices.push_back(v1::DeviceInfo{.id = node_message(member)});
  }
  out.telemetry = call_or(gossip.telemetry);

  if (auto plan = call_or(plans.current_plan)) out.plans.push_back(std::move(*plan));
  if (auto suggestion = call_or(plans.suggestion)) out.suggestion = std::move(*suggestion);

  out.relays = relay_texts(device);
  out.measured_unix_ms = call_or(device.measured_ms);
  const std::int64_t door = call_or(device.door_until_ms);
  out.door_until_unix_ms = door > now_ms ? door : 0;
  for (const auto& [id, info] : table)
    if (!info.office_certificate.empty())
      out.office_certificates[people::member_text(id)] = info.office_certificate;
}

void fill_log_part(v1::ClusterSnapshot& out, const Agreed& state,
                   const std::vector<people::Request>& open_requests, const ClusterId& cluster_id,
                   const NodeId& this_node, std::int64_t now_ms) {
  for (const auto& [key, earned] : state.ledger.earned)
    if (auto e = earnings_message(key, earned)) out.earnings.push_back(std::move(*e));
  for (const auto& [key, token] : state.members)
    if (auto p = person_of_member(state, key, cluster_id, now_ms))
      out.people.push_back(std::move(*p));

  out.reserve_tokens = people::reserve_tokens_left(state) / 1000;
  out.policy = state.policy.has_value();
  if (state.policy) {
    out.earn = state.policy->earn;
    out.policy_daily = state.policy->daily;
    out.policy_departments = state.policy->departments;
    out.reserve_percent = state.policy->reserve_percent;
  }
  for (const auto& [name, group] : state.groups) out.groups.push_back(group_message(name, group));
  for (const auto& [id, key] : state.keys)
    if (auto k = key_info(state, id, key, now_ms)) out.keys.push_back(std::move(*k));
  if (state.update) out.update = rollout_message(*state.update);
  out.measure_since_unix_ms = state.measure_since_ms;
  if (state.api_network) out.api_network = network_message(*state.api_network);

  const std::string self = people::member_text(this_node);
  const bool admin = people::is_admin(state, self, cluster_id);
  for (const people::Request& r : open_requests) {
    if (!admin && r.member != self) continue;
    if (auto m = request_message(r)) out.requests.push_back(std::move(*m));
  }
}

void fill_phone_part(v1::ClusterSnapshot& out,
                     const std::optional<nlohmann::ordered_json>& admin_view,
                     const std::optional<cs::Told>& told, const NodeId& this_node) {
  const nlohmann::ordered_json* people_list = nullptr;
  if (admin_view && admin_view->is_object()) {
    if (auto it = admin_view->find("people"); it != admin_view->end() && it->is_array())
      people_list = &*it;
  }
  if (people_list) {
    for (const auto& entry : *people_list)
      if (auto p = person_of_view_entry(entry)) out.people.push_back(std::move(*p));
  } else if (told) {
    out.people.push_back(person_of_told(*told, this_node));
  }

  if (admin_view && admin_view->is_object()) {
    // A non-negative JSON integer; a parsed value keeps small ones as signed numbers.
    if (auto it = admin_view->find("reserveTokens"); it != admin_view->end()) {
      if (it->is_number_unsigned())
        out.reserve_tokens = it->get<std::uint64_t>();
      else if (it->is_number_integer() && it->get<std::int64_t>() >= 0)
        out.reserve_tokens = static_cast<std::uint64_t>(it->get<std::int64_t>());
    }
  }

  if (told) {
    out.earn = told->earn;
    out.policy = told->policy;
    out.measure_since_unix_ms = told->measure_since_ms;
  }

  if (!admin_view) {
    if (told && told->asked_tokens != 0) {
      const people::Request own{.member = people::member_text(this_node),
                                .tokens = told->asked_tokens,
                                .reason = "",
                                .at_ms = told->asked_at_ms};
      if (auto m = request_message(own)) out.requests.push_back(std::move(*m));
    }
  } else if (admin_view->is_object()) {
    if (auto it = admin_view->find("requests"); it != admin_view->end()) {
      if (auto list = people::read_request_values(*it)) {
        for (const people::Request& r : *list)
          if (auto m = request_message(r)) out.requests.push_back(std::move(*m));
      }
    }
  }
}

v1::ClusterSnapshot cluster_snapshot(const Sources& sources, std::int64_t now_ms) {
  v1::ClusterSnapshot out;
  fill_device_part(out, sources.device, sources.gossip, sources.plans, now_ms);
  if (sources.log) {
    const Agreed state = call_or(sources.log->agreed);
    const auto open = sources.log->requests ? sources.log->requests->token_requests(state, now_ms)
                                            : std::vector<people::Request>{};
    fill_log_part(out, state, open, sources.device.cluster_id, sources.device.this_node, now_ms);
    if (auto stale = call_or(sources.log->stale)) out.state_stale = std::move(*stale);
  } else {
    fill_phone_part(out, call_or(sources.phone.admin_view), call_or(sources.phone.told),
                    sources.device.this_node);
  }
  return out;
}

}  // namespace tavrin::service::snapshot

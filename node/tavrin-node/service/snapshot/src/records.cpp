// Snapshot records: stored records of the agreed state, the admin view and the person's standing,
// each turned into its control-API message.
#include "tavrin/service/snapshot/records.hpp"

#include <limits>
#include <string>

#include "tavrin/common/encoding.hpp"
#include "tavrin/common/time.hpp"
#include "tavrin/service/people/rights.hpp"
#include "tavrin/service/people/tokens.hpp"

namespace tavrin::service::snapshot {

namespace cs = consensus::state;
using people::bytes_to_hex;
using people::parse_public_key_hex;

namespace {

v1::NodeId node_message(std::span<const std::uint8_t> bytes) {
  return v1::NodeId{.ed25519_public_key = Bytes(bytes.begin(), bytes.end())};
}

std::string node_text(const protocol::Optional<v1::NodeId>& node) {
  return node ? bytes_to_hex(node->ed25519_public_key) : std::string();
}

// A member of a JSON object when it has the wanted type, else nothing.
const nlohmann::ordered_json* member_of(const nlohmann::ordered_json& object, const char* key) {
  if (!object.is_object()) return nullptr;
  auto it = object.find(key);
  return it == object.end() ? nullptr : &*it;
}

}  // namespace

std::optional<v1::Person> person_of_member(const Agreed& state, std::string_view member_key,
                                           const ClusterId& cluster_id, std::int64_t now_ms) {
  auto key = parse_public_key_hex(member_key);
  if (!key) return std::nullopt;
  const std::optional<ClusterId> cluster = cluster_id;
  const cs::Person person = people::lookup_person(state, member_key, cluster);
  const auto left = people::tokens_left_milli(state, member_key, now_ms, cluster);
  return v1::Person{.member = node_message(key->bytes),
                    .role = std::string(people::role_word(person.role)),
                    .department = person.department,
                    .reserve = person.reserve,
                    .tokens_left = people::tokens_shown(left),
                    .group = person.group};
}

std::optional<v1::Person> person_of_view_entry(const nlohmann::ordered_json& entry) {
  const auto* id = member_of(entry, "id");
  if (!id || !id->is_string()) return std::nullopt;
  auto key = parse_public_key_hex(id->get_ref<const std::string&>());
  if (!key) return std::nullopt;
  auto text = [&](const char* name, const char* fallback) {
    const auto* v = member_of(entry, name);
    return v && v->is_string() ? v->get<std::string>() : std::string(fallback);
  };
  v1::Person p{.member = node_message(key->bytes),
               .role = text("role", "user"),
               .department = text("department", "")};
  const auto* reserve = member_of(entry, "reserve");
  p.reserve = reserve && reserve->is_boolean() && reserve->get<bool>();
  p.tokens_left = -1;
  if (const auto* left = member_of(entry, "tokensLeft")) {
    if (left->is_number_unsigned()) {
      const auto u = left->get<std::uint64_t>();
      if (u <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
        p.tokens_left = static_cast<std::int64_t>(u);
    } else if (left->is_number_integer()) {
      p.tokens_left = left->get<std::int64_t>();
    }
  }
  p.group = text("group", "");
  return p;
}

v1::Person person_of_told(const cs::Told& told, const NodeId& this_node) {
  return v1::Person{.member = node_message(this_node.bytes),
                    .role = told.role,
                    .department = told.department,
                    .reserve = told.reserve,
                    .tokens_left = told.tokens_left,
                    .group = told.group};
}

std::optional<v1::ApiKeyInfo> key_info(const Agreed& state, std::string_view key_id,
                                       const cs::ApiKey& key, std::int64_t now_ms) {
  auto owner = parse_public_key_hex(key.owner);
  if (!owner) return std::nullopt;
  std::uint64_t used = 0;
  if (auto day = state.usage.find(day_number(now_ms)); day != state.usage.end()) {
    if (auto count = day->second.find("key:" + std::string(key_id)); count != day->second.end())
      used = count->second;
  }
  return v1::ApiKeyInfo{.id = std::string(key_id),
                        .owner = node_message(owner->bytes),
                        .name = key.name,
                        .system = key.system,
                        .tokens_day = key.tokens_day,
                        .per_minute = key.per_minute,
                        .models = key.models,
                        .from = key.from,
                        .ends_unix_ms = key.ends_ms,
                        .used_today = used};
}

std::optional<v1::TokenRequest> request_message(const people::Request& request) {
  auto member = from_hex(request.member);
  if (!member || member->size() != 32) return std::nullopt;
  return v1::TokenRequest{.member = node_message(*member),
                          .tokens = request.tokens,
                          .reason = request.reason,
                          .at_unix_ms = request.at_ms};
}

v1::DeviceGroup group_message(std::string_view name, const cs::Group& group) {
  auto budget = v1::Budget::decode(group.budget);
  return v1::DeviceGroup{.name = std::string(name),
                         .budget = budget ? std::move(*budget) : v1::Budget{},
                         .models = group.models};
}

std::optional<v1::DeviceEarnings> earnings_message(std::string_view member_key,
                                                   const cs::Earned& earned) {
  auto node = from_hex(member_key);
  if (!node) return std::nullopt;
  return v1::DeviceEarnings{.node = node_message(*node),
                            .layer_tokens = earned.layer_tokens,
                            .unchecked_layer_tokens = earned.unchecked_layer_tokens,
                            .standby_layer_tokens = earned.standby_layer_tokens,
                            .requests = earned.requests,
                            .failed_checks = earned.failed_checks};
}

v1::UpdateRollout rollout_message(const cs::Rollout& rollout) {
  v1::UpdateRollout out{.version = rollout.offer.version,
                        .notes = rollout.offer.notes,
                        .at_once = rollout.offer.at_once,
                        .since_unix_ms = rollout.since_ms,
                        .stopped = rollout.stopped};
  for (const cs::File& f : rollout.offer.files) out.targets.push_back(f.target);
  return out;
}

v1::ApiNetwork network_message(const cs::ApiNetwork& network) {
  v1::ApiNetwork out{.allowed = network.allowed,
                     .http = network.http,
                     .port = network.port == 0 ? kDefaultOfficePort : network.port};
  for (const std::string& g : network.gateways)
    if (auto key = parse_public_key_hex(g)) out.gateways.push_back(node_message(key->bytes));
  return out;
}

nlohmann::ordered_json earnings_row(const v1::DeviceEarnings& earnings) {
  nlohmann::ordered_json row = nlohmann::ordered_json::object();
  row["device"] = node_text(earnings.node);
  row["failedChecks"] = earnings.failed_checks;
  row["layerTokens"] = earnings.layer_tokens;
  row["requests"] = earnings.requests;
  row["standby"] = earnings.standby_layer_tokens;
  row["unchecked"] = earnings.unchecked_layer_tokens;
  return row;
}

nlohmann::ordered_json stage_row(const v1::ProofStage& stage) {
  nlohmann::ordered_json row = nlohmann::ordered_json::object();
  row["device"] = node_text(stage.node);
  row["first"] = stage.layer_begin;
  row["last"] = stage.layer_end;
  return row;
}

}  // namespace tavrin::service::snapshot

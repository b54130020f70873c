#pragma once
// Snapshot records: one stored record at a time turned into its control-API message. A record that
// cannot be shown (an id that is not a key, a text that is not hexadecimal) gives nothing and is
// left out of its list; a list keeps the order of its source.
#include <cstdint>
#include <optional>
#include <string_view>

#include <nlohmann/json.hpp>

#include "tavrin/consensus/state/agreed.hpp"
#include "tavrin/service/people/ids.hpp"
#include "tavrin/service/people/token_requests.hpp"
#include "tavrin/types/cluster_id.hpp"
#include "tavrin/types/node_id.hpp"
#include "tavrin/v1/ask.hpp"
#include "tavrin/v1/cluster.hpp"

namespace tavrin::service::snapshot {

using consensus::state::Agreed;

inline constexpr std::uint32_t kDefaultOfficePort = 7603;

// A member of the agreed state as a person: its role word, department, group, reserve flag and
// whole tokens left (-1 without a limit). Nothing when the key is not a public key.
std::optional<v1::Person> person_of_member(const Agreed& state, std::string_view member_key,
                                           const ClusterId& cluster_id, std::int64_t now_ms);

// One element of the admin view's "people" array: "id" (required, a public key), "role" ("user"),
// "department" (""), "reserve" (false), "tokensLeft" (-1) and "group" (""), each taking its default
// when missing or of another JSON type. Nothing for an element that is not an object or lacks an
// id.
std::optional<v1::Person> person_of_view_entry(const nlohmann::ordered_json& entry);

// This device's person as its standing tells it.
v1::Person person_of_told(const consensus::state::Told& told, const NodeId& this_node);

// An API key without its hash, with the tokens used under it today. Nothing when its owner is not
// a public key.
std::optional<v1::ApiKeyInfo> key_info(const Agreed& state, std::string_view key_id,
                                       const consensus::state::ApiKey& key, std::int64_t now_ms);

// A request whose member is 64 hexadecimal digits (no key check); nothing otherwise.
std::optional<v1::TokenRequest> request_message(const people::Request& request);

// A device group with its budget decoded; damaged budget bytes give a present, all-zero budget.
v1::DeviceGroup group_message(std::string_view name, const consensus::state::Group& group);

// One row of the ledger's earnings; nothing when the key is not hexadecimal.
std::optional<v1::DeviceEarnings> earnings_message(std::string_view member_key,
                                                   const consensus::state::Earned& earned);

v1::UpdateRollout rollout_message(const consensus::state::Rollout& rollout);

// The office network: gateways that are not public keys are left out; a stored port 0 shows 7603.
v1::ApiNetwork network_message(const consensus::state::ApiNetwork& network);

// {"device", "failedChecks", "layerTokens", "requests", "standby", "unchecked"}, keys in that
// order.
nlohmann::ordered_json earnings_row(const v1::DeviceEarnings& earnings);
// {"device", "first", "last"}.
nlohmann::ordered_json stage_row(const v1::ProofStage& stage);

}  // namespace tavrin::service::snapshot

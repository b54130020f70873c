#pragma once
// The small readers and sums that the service start-up runs before it binds the endpoint: the
// cluster key file and the budget file (both the device's), the relay list, the members'
// addresses, local discovery, the gossip topic and the anchor's owners file.
#include <array>
#include <cstdint>
#include <ctime>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "tavrin/v1/device.hpp"

#include "tavrin/common/error.hpp"
#include "tavrin/device/budget.hpp"
#include "tavrin/device/cluster_key.hpp"
#include "tavrin/device/state_store.hpp"
#include "tavrin/membership/token.hpp"
#include "tavrin/network/discovery.hpp"
#include "tavrin/network/endpoint.hpp"
#include "tavrin/network/members.hpp"
#include "tavrin/network/relay.hpp"
#include "tavrin/service/gossip/addresses.hpp"

namespace tavrin::service::root {

using device::kBudgetFileName;
inline constexpr std::string_view kOwnersFileName = "owners.json";
inline constexpr std::string_view kGossipTopicPrefix = "tavrin/v1/gossip";

// The cluster key file's reader is the device's.
using device::cluster_key_of_secret;
using device::read_cluster_key;

// The store's relay list, read as relay addresses (the fetch command reads it too).
using gossip::stored_relays;

// The ids of the records, sorted and without repeats, as a new member set.
std::shared_ptr<network::MemberSet> member_set_of_members(
    const std::vector<device::MemberRecord>& members);

// A member's endpoint address; the gossip handling builds it the same way.
using gossip::member_node_addr;

// The budget's readers and offers are the device's.
using device::decode_budget;
using device::decode_budget_or_default;
using device::in_budget_hours;
using device::memory_offered_at;
using device::offered_cores;
using device::offered_gpus;
using device::read_budget;

// Local-network discovery of the node key (the fetch command starts it too).
using gossip::discovery_config;

// BLAKE3 of "tavrin/v1/gossip" and the cluster id.
std::array<std::uint8_t, 32> gossip_topic_id(const ClusterId& cluster_id);

// "owners.json": node id in hexadecimal to its owner; empty when missing or unreadable.
std::map<std::string, std::string> load_owners(const std::filesystem::path& data_dir);

Bytes node_id_bytes(const NodeId& id);

// The local time of `now`.
std::tm local_time(std::time_t now);

}  // namespace tavrin::service::root

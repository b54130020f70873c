#pragma once
// The small readers and sums that the service start-up runs before it binds the endpoint: the
// cluster key file, the relay list, the members' addresses, the budget file, the share of
// processor, memory and GPUs that the device offers, local discovery, the gossip topic and the
// anchor's owners file.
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
#include "tavrin/device/state_store.hpp"
#include "tavrin/membership/token.hpp"
#include "tavrin/network/discovery.hpp"
#include "tavrin/network/endpoint.hpp"
#include "tavrin/network/members.hpp"
#include "tavrin/device/cluster_key.hpp"
#include "tavrin/network/relay.hpp"
#include "tavrin/service/gossip/addresses.hpp"

namespace tavrin::service::node {

inline constexpr std::string_view kBudgetFileName = "budget.pb";
inline constexpr std::string_view kOwnersFileName = "owners.json";
inline constexpr std::string_view kGossipTopicPrefix = "tavrin/v1/gossip";

// The cluster key file's reader is the device's.
using device::cluster_key_of_secret;
using device::read_cluster_key;

// The ids of the records, sorted and without repeats, as a new member set.
std::shared_ptr<network::MemberSet> member_set_of_members(const std::vector<device::MemberRecord>& members);

// A member's endpoint address; the gossip handling builds it the same way.
using gossip::member_node_addr;

// "budget.pb": none when missing, unreadable or not a budget.
std::optional<v1::Budget> read_budget(const std::filesystem::path& data_dir);
[[nodiscard]] Result<v1::Budget> decode_budget(std::span<const std::uint8_t> bytes);
v1::Budget decode_budget_or_default(std::span<const std::uint8_t> bytes);

// Whether `local` lies inside one of the budget's hour windows (a budget without windows holds
// every hour).
bool in_budget_hours(const v1::Budget& budget, const std::tm& local);

// The processor threads the device offers. `performance_cores`: the count of cores of the
// fastest efficiency class when the processor mixes classes, none otherwise.
std::uint32_t offered_cores(const std::optional<v1::Budget>& budget, std::uint32_t cores,
                            std::optional<std::uint32_t> performance_cores);
// The same, with the processor's classes read once per process from the system.
std::uint32_t offered_cores(const std::optional<v1::Budget>& budget, std::uint32_t cores);
std::uint64_t offered_memory(const std::optional<v1::Budget>& budget, std::uint64_t total_memory, const std::tm& local);
// The GPUs (processor entries dropped) with the memory offered of each. `largest_gpu_memory`: the
// largest GPU memory recorded in this process (0 when none is).
std::vector<v1::Accelerator> offered_gpus(const std::vector<v1::Accelerator>& accelerators,
                                          const std::optional<v1::Budget>& budget, const std::tm& local,
                                          std::uint64_t largest_gpu_memory);

// Local-network discovery of the node key under the service name "tavrin"; failures read
// "mDNS: <cause>".
[[nodiscard]] Result<std::shared_ptr<network::LocalDiscovery>> discovery_config(network::asio::any_io_executor executor,
                                                                              const network::NodeKey& key);

// BLAKE3 of "tavrin/v1/gossip" and the cluster id.
std::array<std::uint8_t, 32> gossip_topic_id(const membership::Key32& cluster_id);

// "owners.json": node id in hexadecimal to its owner; empty when missing or unreadable.
std::map<std::string, std::string> load_owners(const std::filesystem::path& data_dir);

Bytes node_id_bytes(const NodeId& id);

// The local time of `now`.
std::tm local_time(std::time_t now);

}  // namespace tavrin::service::node

#pragma once
// The body of the report to the maker's service: numbers about the cluster's devices, plans and
// earnings, the recent problems and the model API's use, and for a public pool the rings this
// device heads. Every object has its keys in ascending byte order, which the centre reads and the
// signature covers. Devices are named by the first 6 bytes of their id only, except in the pool
// section.
#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "tavrin/api/dialects/usage.hpp"
#include "tavrin/consensus/state/agreed.hpp"
#include "tavrin/service/ask/speed.hpp"
#include "tavrin/v1/cluster.hpp"

namespace tavrin::service::report {

using Json = nlohmann::ordered_json;

inline constexpr std::string_view kAgentVersion = "0.1.0";
// A device whose telemetry is younger than this counts as online.
inline constexpr std::int64_t kOnlineMs = 60'000;

// The body without the pool section, "kind" "personal". `problems` newest first; `api` the array
// of `api_counts_json`.
Json build_centre_report(const v1::ClusterSnapshot& snapshot, const std::vector<Json>& problems,
                         Json api, std::int64_t now_ms);

// One record per statistics entry taken from the model API's counts.
Json api_counts_json(const std::vector<api::UsageStats>& stats);

// One entry of the pool's ring table, as the report reads it under the table's lock.
struct RingEntry {
  std::uint32_t ring = 0;
  std::uint64_t plan_version = 0;          // the plan version the ring's head runs
  std::uint32_t waiting = 0;               // questions in the ring's queue
  std::deque<ask::SpeedSample> answers{};  // the head's finished answers, oldest first
};

// {"answers","devices","ring","standbys","tokensPerSecond","tokensPerSecondAll","version","waiting"};
// the ring's plan (its stages and replicas) is read from `agreed` (none on a phone).
Json ring_record(const RingEntry& entry, const std::optional<consensus::state::Agreed>& agreed,
                 std::int64_t now_ms);

// The earnings record of the pool section: the device's whole id.
Json pool_earnings_record(const v1::DeviceEarnings& earnings);

// {"earnings","relays","rings"}: `rings` in the order given.
Json pool_object(std::vector<Json> rings, const v1::ClusterSnapshot& snapshot);

// The comparison of the stable sort of ring records: by "ring" as an unsigned number, records
// without one first.
bool order_by_ring(const Json& a, const Json& b);

// Makes the body a public pool's: "kind" "public" and the pool object under "pool".
void add_pool_section(Json& body, Json pool);

// The same value with the keys of every object in ascending byte order.
Json with_sorted_keys(const Json& value);

}  // namespace tavrin::service::report

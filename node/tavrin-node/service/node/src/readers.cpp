// The start-up readers: cluster key, relays, members' addresses, budget, offers, discovery,
// gossip topic and owners file.
#include "tavrin/service/node/readers.hpp"

#include <sodium.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <fstream>
#include <mutex>

#include <nlohmann/json.hpp>

#include "tavrin/common/files.hpp"
#include "tavrin/device/cluster_records.hpp"
#include "tavrin/platform/system_facts.hpp"
#include "tavrin/store/blake3.hpp"

namespace tavrin::service::node {
namespace fs = std::filesystem;

namespace {

constexpr std::uint64_t kMaxBudgetFile = 1 << 20;
constexpr std::uint64_t kMaxOwnersFile = 16 << 20;
constexpr std::uint32_t kBackendCpu = 1;

// The count of cores of the fastest class when the processor mixes classes.
std::optional<std::uint32_t> performance_cores_of(const std::vector<std::uint32_t>& classes) {
  // None for an empty list or a single class, so the caller applies no extra cap. Classes 0, 0, 1,
  // 1, 1, 1 give 4.
  if (classes.empty()) return std::nullopt;
  auto [lo, hi] = std::minmax_element(classes.begin(), classes.end());
  if (*lo == *hi) return std::nullopt;
  return static_cast<std::uint32_t>(std::count(classes.begin(), classes.end(), *hi));
}

}  // namespace

// The sort has to come before unique, which drops only neighbouring duplicates.
std::shared_ptr<network::MemberSet> member_set_of_members(const std::vector<device::MemberRecord>& members) {
  std::vector<NodeId> ids;
  ids.reserve(members.size());
  for (const auto& m : members) ids.push_back(NodeId{m.id});
  std::sort(ids.begin(), ids.end());
  ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
  return std::make_shared<network::MemberSet>(ids);
}

Result<v1::Budget> decode_budget(std::span<const std::uint8_t> bytes) {
  auto budget = v1::Budget::decode(bytes);
  if (!budget) return fail(ErrorKind::Invalid, "budget: " + budget.error().message());
  return std::move(*budget);
}

// Bytes that do not decode become a default budget here, while read_budget reports the same case
// as none.
v1::Budget decode_budget_or_default(std::span<const std::uint8_t> bytes) {
  auto budget = decode_budget(bytes);
  return budget ? std::move(*budget) : v1::Budget{};
}

// A file that cannot be read and one that does not decode both give none, which offered_cores and
// offered_memory take as "no budget": about half of the device is offered.
std::optional<v1::Budget> read_budget(const fs::path& data_dir) {
  auto bytes = read_file(data_dir / kBudgetFileName, kMaxBudgetFile);
  if (!bytes) return std::nullopt;
  auto budget = decode_budget(*bytes);
  if (!budget) return std::nullopt;
  return std::move(*budget);
}

// An empty list of hours means always. Otherwise one matching window is enough; a window's end
// minute is outside it, and a weekdays mask of 0 stands for every day.
bool in_budget_hours(const v1::Budget& budget, const std::tm& local) {
  if (budget.hours.empty()) return true;
  const int today = (local.tm_wday + 6) % 7;  // Monday 0 .. Sunday 6
  // Adding 6 steps back one day without going negative: Monday 0 gives 6, Sunday.
  const int yesterday = (today + 6) % 7;
  const std::uint32_t m = static_cast<std::uint32_t>(local.tm_hour * 60 + local.tm_min);
  auto bit = [](std::uint32_t days, int day) { return (days >> day) & 1u; };
  for (const auto& w : budget.hours) {
    // A window whose start equals its end holds no minute at all, since the end is exclusive.
    if (w.start_minute <= w.end_minute) {
      if (w.start_minute <= m && m < w.end_minute && (w.weekdays == 0 || bit(w.weekdays, today))) return true;
    } else if (w.weekdays == 0) {
      // The window crosses midnight, so it is the late part of one day or the early part of the
      // next.
      if (m >= w.start_minute || m < w.end_minute) return true;
    } else if ((bit(w.weekdays, today) && m >= w.start_minute) || (bit(w.weekdays, yesterday) && m < w.end_minute)) {
      // The part after midnight belongs to the day the window began. With 1320 to 360 and only
      // Monday's bit set, Tuesday 02:00 (minute 120) is inside through yesterday's bit, while
      // Monday 02:00 is not.
      return true;
    }
  }
  return false;
}

// A budget with cpu_cores 0 sets no limit and offers every core; a larger number than the device
// has is cut to the real count. The result is at least 1, even when cores is 0.
std::uint32_t offered_cores(const std::optional<v1::Budget>& budget, std::uint32_t cores,
                            std::optional<std::uint32_t> performance_cores) {
  const std::uint32_t n = std::max<std::uint32_t>(cores, 1);
  if (budget) return budget->cpu_cores != 0 ? std::min(n, budget->cpu_cores) : n;
  // Half, rounded up: 5 cores give 3 and 1 gives 1. The cap below then keeps the offer within the
  // fastest class: 12 cores with 4 fast ones give 4, not 6.
  std::uint32_t half = n - n / 2;
  if (performance_cores) half = std::min(half, std::max<std::uint32_t>(*performance_cores, 1));
  return half;
}

std::uint32_t offered_cores(const std::optional<v1::Budget>& budget, std::uint32_t cores) {
  // The processor's classes are read once, on the first call, and kept for the life of the
  // process.
  static const std::optional<std::uint32_t> performance = performance_cores_of(platform::core_efficiency_classes());
  return offered_cores(budget, cores, performance);
}

// Without a budget half is offered, but a budget whose memory_bytes is 0 offers everything. Pause
// and hours are tested first, so they win over any amount set.
std::uint64_t offered_memory(const std::optional<v1::Budget>& budget, std::uint64_t total_memory, const std::tm& local) {
  if (!budget) return total_memory / 2;
  if (budget->paused || !in_budget_hours(*budget, local)) return 0;
  if (budget->memory_bytes != 0) return std::min(total_memory, budget->memory_bytes);
  return total_memory;
}

std::vector<v1::Accelerator> offered_gpus(const std::vector<v1::Accelerator>& accelerators,
                                          const std::optional<v1::Budget>& budget, const std::tm& local,
                                          std::uint64_t largest_gpu_memory) {
  double share = 1.0;
  if (budget) {
    if (budget->paused || budget->keep_gpu || !in_budget_hours(*budget, local)) {
      share = 0.0;
    } else {
      // A share of zero, below zero or NaN counts as not set and gives the full share; to offer
      // nothing, keep_gpu or paused is used. NaN needs its own test because it fails every
      // comparison.
      share = budget->gpu_share <= 0.0f || std::isnan(budget->gpu_share) ? 1.0 : std::min<double>(budget->gpu_share, 1.0);
    }
  }
  // Converting a double outside the target's range is undefined, so both ends are caught first.
  // The negated test also catches NaN, and the upper literal rounds to 2^64, the first value that
  // no longer fits.
  auto whole_bytes = [](double v) -> std::uint64_t {
    if (!(v > 0)) return 0;
    if (v >= 18446744073709551615.0) return UINT64_MAX;
    return static_cast<std::uint64_t>(v);
  };
  std::vector<v1::Accelerator> out;
  for (const auto& a : accelerators) {
    if (static_cast<std::uint32_t>(a.backend) == kBackendCpu) continue;
    v1::Accelerator offer = a;
    // The share is taken of the largest GPU's memory and capped by the card's own. With 24 GiB as
    // the largest and a share of 0.5, a 24 GiB card offers 12 and an 8 GiB card all 8. At share 0
    // the card stays in the list with 0 bytes.
    if (largest_gpu_memory != 0 && share > 0)
      offer.memory_bytes = std::min(a.memory_bytes, whole_bytes(share * static_cast<double>(largest_gpu_memory)));
    else
      offer.memory_bytes = whole_bytes(share * static_cast<double>(a.memory_bytes));
    out.push_back(std::move(offer));
  }
  return out;
}

Result<std::shared_ptr<network::LocalDiscovery>> discovery_config(network::asio::any_io_executor executor,
                                                                const network::NodeKey& key) {
  network::DiscoveryConfig config;
  config.service = "tavrin";
  auto discovery = network::LocalDiscovery::start(std::move(executor), key, config);
  if (!discovery) {
    const std::string& cause = discovery.error().message;
    // The prefix is added only when the cause lacks it, so it does not appear twice.
    return fail(cause.rfind("mDNS: ", 0) == 0 ? cause : "mDNS: " + cause);
  }
  return *discovery;
}

// The topic depends on nothing but the prefix and the cluster id, so devices of one cluster reach
// the same topic on their own. A changed prefix or order of the two would part them from the
// others.
std::array<std::uint8_t, 32> gossip_topic_id(const membership::Key32& cluster_id) {
  Bytes input(kGossipTopicPrefix.begin(), kGossipTopicPrefix.end());
  input.insert(input.end(), cluster_id.begin(), cluster_id.end());
  auto hash = store::blake3_hash(input);
  return hash.bytes;
}

// A file that is missing, is not valid JSON or is not an object gives an empty map; entries whose
// value is not a string are skipped.
std::map<std::string, std::string> load_owners(const fs::path& data_dir) {
  std::map<std::string, std::string> owners;
  auto text = read_text_file(data_dir / kOwnersFileName, kMaxOwnersFile);
  if (!text) return owners;
  // The last argument turns exceptions off: bad text yields a discarded value, tested below.
  auto parsed = nlohmann::json::parse(*text, nullptr, false);
  if (parsed.is_discarded() || !parsed.is_object()) return owners;
  for (const auto& [k, v] : parsed.items())
    if (v.is_string()) owners.emplace(k, v.get<std::string>());
  return owners;
}

Bytes node_id_bytes(const NodeId& id) { return Bytes(id.bytes.begin(), id.bytes.end()); }

// localtime_r fills the caller's own struct, where localtime would share one static buffer between
// threads.
std::tm local_time(std::time_t now) {
  std::tm out{};
  ::localtime_r(&now, &out);
  return out;
}

}  // namespace tavrin::service::node

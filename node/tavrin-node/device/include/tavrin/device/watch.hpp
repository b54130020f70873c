#pragma once
// Alert rules over the node's own measures: the measures of a time window of the request log and
// of the newest host sample, the rule test, the evaluation pass that opens and closes alerts in
// "watch/alerts.json", the watcher thread (a pass every 15 seconds), and the "/watch/v1" routes
// through which this device's own page lists, adds, switches and removes rules.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "tavrin/api/http.hpp"
#include "tavrin/api/recent_requests.hpp"
#include "tavrin/consensus/state/device_records.hpp"

namespace tavrin::device {

using consensus::state::device::WatchRule;
using RequestLogEntry = api::RequestRecord;

inline constexpr std::size_t kMostRules = 50;
inline constexpr std::size_t kMostAlerts = 200;

// The measures of one time window; an absent value could not be computed.
struct WatchMeasures {
  std::uint64_t requests = 0;
  std::optional<double> speed;        // tokens per second after the first token
  std::optional<double> first_token;  // median seconds to the first token
  std::optional<double> gpu_temp;
  std::optional<double> disk;    // percent used of the fullest disk
  std::optional<double> memory;  // percent of memory in use
  std::optional<double> errors;  // percent of requests that failed; absent under 3 requests
  double queue = 0;
};

// What the computer itself shows: from the newest host sample and the disks of the moment.
struct DeviceValues {
  std::optional<double> gpu_temp;
  double memory = 0;
  double disk = 0;
};

// The one lock of every change of the two files.
std::mutex& watch_lock();

// "watch/rules.json" and "watch/alerts.json" of the data folder. A file that cannot be read
// reads as an empty list and is moved aside to "<name>.bad", so the next write loses nothing.
std::vector<WatchRule> read_rules(const std::filesystem::path& data);
Result<void> write_rules(const std::filesystem::path& data, const std::vector<WatchRule>& rules);
std::vector<nlohmann::ordered_json> read_alerts(const std::filesystem::path& data);
// Keeps the newest 200.
Result<void> write_alerts(const std::filesystem::path& data,
                          std::vector<nlohmann::ordered_json> alerts);

// The log's entries (oldest first) of the window of `minutes` ending at `now_ms`, answered ones
// only (status not 0).
std::vector<RequestLogEntry> requests_in_window(const std::vector<RequestLogEntry>& entries,
                                                std::int64_t now_ms, std::uint32_t minutes);
// The measures of those entries; the computer's three stay absent.
WatchMeasures window_measures(const std::vector<RequestLogEntry>& entries);
// The window's measures completed with the computer's values, when there are any.
WatchMeasures with_device(WatchMeasures m, const std::optional<DeviceValues>& device);
// None until the sampler has taken a sample.
std::optional<DeviceValues> device_values();

// True, false, or none when the rule's measure is absent (or unknown).
std::optional<bool> rule_crossed(const WatchRule& rule, const WatchMeasures& m);

// One pass: for every rule that is on, opens an alert when it is crossed and none is open, closes
// the open one when it is no longer crossed. Writes the alerts when something changed.
void evaluate_rules(const std::filesystem::path& data, const std::vector<RequestLogEntry>& entries,
                    std::int64_t now_ms, const std::optional<DeviceValues>& device);
// Closes the rule's open alert, if any. The caller holds `watch_lock()`.
void end_open_alert(const std::filesystem::path& data, std::string_view rule_id);
// Starts the watcher thread once per process, for the data folder and the pass period of that
// first call.
void start_watcher(const std::filesystem::path& data, std::chrono::milliseconds pass_every);

// The log as the rules read it: all of its entries, oldest first.
std::vector<RequestLogEntry> request_log();

// A new rule's id, "w-<seconds>-<nanoseconds as 9 digits>" of `now_ns`, made one nanosecond later
// while a kept rule already has it.
std::string new_rule_id(std::int64_t now_ns, const std::vector<WatchRule>& rules);

nlohmann::ordered_json rule_json(const WatchRule& rule);
nlohmann::ordered_json measures_json(const WatchMeasures& m);

// GET "/watch/v1", POST "/watch/v1/rules", POST and DELETE "/watch/v1/rules/{id}", each answering
// only this device's own page. Starts the watcher on its first call.
api::Router watch_routes(const std::filesystem::path& data,
                         std::chrono::milliseconds pass_every = std::chrono::seconds(15));

}  // namespace tavrin::device

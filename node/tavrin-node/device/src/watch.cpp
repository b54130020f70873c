// Alert rules: the measures of a window, the rule test, the evaluation pass and the watcher.
#include "tavrin/device/watch.hpp"

#include <algorithm>
#include <chrono>
#include <thread>

#include <fmt/format.h>

#include "tavrin/common/time.hpp"
#include "tavrin/device/host_state.hpp"
#include "tavrin/platform/disks.hpp"

namespace tavrin::device {
namespace {

namespace records = consensus::state::device;

std::filesystem::path watch_folder(const std::filesystem::path& data) { return data / "watch"; }

// Called before each save, as the folder may not exist yet; one that is already there is no error.
Result<void> in_watch_folder(const std::filesystem::path& data) {
  std::error_code ec;
  std::filesystem::create_directories(watch_folder(data), ec);
  if (ec)
    return fail(
        fmt::format("cannot make the folder {} ({})", watch_folder(data).string(), ec.message()));
  return {};
}

// Keeps a measure without a value apart from a measured zero: the first becomes null, the second
// 0.
nlohmann::ordered_json optional_json(const std::optional<double>& v) {
  return v ? nlohmann::ordered_json(*v) : nlohmann::ordered_json(nullptr);
}

// An alert is open while "ended" is missing or null; closing it means storing a time there.
bool is_open(const nlohmann::ordered_json& alert) {
  auto ended = alert.find("ended");
  return ended == alert.end() || ended->is_null();
}

// The newest open alert of a rule, or none.
nlohmann::ordered_json* open_alert(std::vector<nlohmann::ordered_json>& alerts,
                                   std::string_view rule_id) {
  // Alerts are appended as they start, so walking from the back meets the newest first. The
  // pointer returned leads into the vector and is invalid once the vector grows.
  for (auto it = alerts.rbegin(); it != alerts.rend(); ++it) {
    if (!it->is_object()) continue;
    auto rule = it->find("rule");
    if (rule != it->end() && rule->is_string() && rule->get_ref<const std::string&>() == rule_id &&
        is_open(*it))
      return &*it;
  }
  return nullptr;
}

// A clock set before 1970 gives 0 instead of a negative time.
std::int64_t now_or_zero() { return std::max<std::int64_t>(now_unix_ms(), 0); }

}  // namespace

std::mutex& watch_lock() {
  // Allocated and never freed, so the detached watcher thread can still lock it while the process
  // destroys its static objects.
  static std::mutex* m = new std::mutex();
  return *m;
}

std::vector<WatchRule> read_rules(const std::filesystem::path& data) {
  return records::load_rules(watch_folder(data) / "rules.json");
}

Result<void> write_rules(const std::filesystem::path& data, const std::vector<WatchRule>& rules) {
  if (auto made = in_watch_folder(data); !made) return made;
  return records::save_rules(watch_folder(data) / "rules.json", rules);
}

std::vector<nlohmann::ordered_json> read_alerts(const std::filesystem::path& data) {
  return records::load_alerts(watch_folder(data) / "alerts.json");
}

// Takes its own copy of the list and drops entries from the front, the oldest ones, until
// kMostAlerts remain.
Result<void> write_alerts(const std::filesystem::path& data,
                          std::vector<nlohmann::ordered_json> alerts) {
  if (alerts.size() > kMostAlerts)
    alerts.erase(alerts.begin(), alerts.end() - static_cast<std::ptrdiff_t>(kMostAlerts));
  if (auto made = in_watch_folder(data); !made) return made;
  return records::save_alerts(watch_folder(data) / "alerts.json", alerts);
}

std::vector<RequestLogEntry> requests_in_window(const std::vector<RequestLogEntry>& entries,
                                                std::int64_t now_ms, std::uint32_t minutes) {
  // Widened before multiplying, so a large number of minutes cannot overflow 32 bits. The window
  // excludes its start and includes its end: 5 minutes at 1,000,000 ms gives 700,000, so an entry
  // at 700,000 is out and one at 700,001 is in.
  const std::int64_t from = now_ms - static_cast<std::int64_t>(minutes) * 60'000;
  std::vector<RequestLogEntry> out;
  for (const auto& e : entries)
    if (e.status != 0 && e.at_ms > from && e.at_ms <= now_ms) out.push_back(e);
  return out;
}

// Speed and first-token time come only from requests that produced tokens and have a first-token
// time, while errors and queue look at all entries. The order of the entries makes no difference.
WatchMeasures window_measures(const std::vector<RequestLogEntry>& entries) {
  WatchMeasures m;
  m.requests = entries.size();
  std::uint64_t tokens = 0, after_first = 0;
  std::vector<std::uint64_t> firsts;
  std::uint64_t failed = 0;
  std::optional<std::uint32_t> queue;
  for (const auto& e : entries) {
    if (e.tokens_out > 0 && e.first_token_ms) {
      tokens += e.tokens_out;
      // The subtraction is unsigned, hence the test first. Counting at least 1 ms per request
      // keeps the divisor of the speed above zero.
      const std::uint64_t rest = e.ms > *e.first_token_ms ? e.ms - *e.first_token_ms : 0;
      after_first += std::max<std::uint64_t>(1, rest);
      firsts.push_back(*e.first_token_ms);
    }
    // Too many requests (429) and server errors count as failed; other 4xx answers do not.
    if (e.status == 429 || e.status >= 500) ++failed;
    if (e.queued) queue = std::max(queue.value_or(0), *e.queued);
  }
  if (!firsts.empty()) {
    // Tokens of all requests over their summed time after the first token: 100 tokens in 2,000 ms
    // give 50 per second. Long answers therefore weigh more than in a mean of single speeds.
    m.speed = static_cast<double>(tokens) * 1000.0 / static_cast<double>(after_first);
    std::sort(firsts.begin(), firsts.end());
    // The median in seconds, taking the upper middle of an even count: 200, 400, 600 and 900 ms
    // give 0.6.
    m.first_token = static_cast<double>(firsts[firsts.size() / 2]) / 1000.0;
  }
  // Below three requests the error share is left unset, so a single failure does not read as 100
  // percent. One failure in four gives 25.
  if (m.requests >= 3)
    m.errors = 100.0 * static_cast<double>(failed) / static_cast<double>(m.requests);
  m.queue = queue.value_or(0);
  return m;
}

// Without device values the three fields stay as window_measures left them.
WatchMeasures with_device(WatchMeasures m, const std::optional<DeviceValues>& device) {
  if (device) {
    m.gpu_temp = device->gpu_temp;
    m.memory = device->memory;
    m.disk = device->disk;
  }
  return m;
}

std::optional<DeviceValues> device_values() {
  // Copies the newest sample out, so nothing below refers into the shared state.
  auto newest = host_state().with([](const HostState& s) -> std::optional<HostSample> {
    if (s.samples.empty()) return std::nullopt;
    return s.samples.back();
  });
  if (!newest) return std::nullopt;
  DeviceValues v;
  if (newest->gpu_hottest) {
    const auto t = float_json(*newest->gpu_hottest);
    // A reading that does not convert to a JSON number leaves the temperature unset.
    if (t.is_number()) v.gpu_temp = t.get<double>();
  }
  v.memory = newest->memory_total == 0 ? 0.0
                                       : static_cast<double>(newest->memory_used) * 100.0 /
                                             static_cast<double>(newest->memory_total);
  for (const auto& d : platform::mounted_disks()) {
    // Volumes under 1 GiB are left out, as are the system mounts below; small or read-only images
    // would otherwise decide the result by being full.
    if (d.total_bytes < 1'073'741'824) continue;
    const std::string mount = d.mount_point.string();
    if (mount.starts_with("/snap") || mount.starts_with("/var/snap") ||
        mount.starts_with("/proc") || mount.starts_with("/sys") || mount.starts_with("/run") ||
        mount.starts_with("/boot/efi"))
      continue;
    const std::uint64_t used = d.total_bytes > d.free_bytes ? d.total_bytes - d.free_bytes : 0;
    // Keeps the fullest disk, not an average: 40 and 90 percent used give 90.
    v.disk =
        std::max(v.disk, static_cast<double>(used) * 100.0 / static_cast<double>(d.total_bytes));
  }
  return v;
}

// Three answers: crossed, not crossed, or none when the measure has no value or an unknown name.
std::optional<bool> rule_crossed(const WatchRule& rule, const WatchMeasures& m) {
  std::optional<double> value;
  if (rule.measure == "speed")
    value = m.speed;
  else if (rule.measure == "first_token")
    value = m.first_token;
  else if (rule.measure == "errors")
    value = m.errors;
  else if (rule.measure == "queue")
    value = m.queue;
  else if (rule.measure == "gpu_temp")
    value = m.gpu_temp;
  else if (rule.measure == "disk")
    value = m.disk;
  else if (rule.measure == "memory")
    value = m.memory;
  if (!value) return std::nullopt;
  // Both comparisons are strict, so a value equal to the limit crosses in neither direction. Any
  // `when` other than "above" is treated as below.
  return rule.when == "above" ? *value > rule.value : *value < rule.value;
}

void evaluate_rules(const std::filesystem::path& data, const std::vector<RequestLogEntry>& entries,
                    std::int64_t now_ms, const std::optional<DeviceValues>& device) {
  // Held from reading to writing, so another holder of this lock cannot change the files in
  // between. The mutex is not recursive: a caller must not hold it already.
  std::lock_guard guard(watch_lock());
  auto alerts = read_alerts(data);
  const auto rules = read_rules(data);
  bool changed = false;
  for (const auto& rule : rules) {
    // A rule that is off is passed over entirely, including an alert it still has open.
    if (!rule.on) continue;
    const WatchMeasures m =
        with_device(window_measures(requests_in_window(entries, now_ms, rule.minutes)), device);
    const auto crossed = rule_crossed(rule, m);
    if (auto* open = open_alert(alerts, rule.id)) {
      // An empty optional equals neither false nor true, so a measure without a value neither ends
      // an open alert nor starts one. A rule that stays crossed keeps its one alert.
      if (crossed == false) {
        (*open)["ended"] = now_ms;
        changed = true;
      }
    } else if (crossed == true) {
      nlohmann::ordered_json alert;
      alert["ended"] = nullptr;
      alert["measure"] = rule.measure;
      alert["minutes"] = rule.minutes;
      alert["rule"] = rule.id;
      // Stores all measures of this moment, not just the one the rule tests.
      alert["seen"] = measures_json(m);
      alert["started"] = now_ms;
      alert["value"] = rule.value;
      alert["when"] = rule.when;
      alerts.push_back(std::move(alert));
      changed = true;
    }
  }
  // A failed write is tried again at the next change.
  if (changed) (void)write_alerts(data, std::move(alerts));
}

// Ends the alert without testing the rule, and writes nothing when none is open. It does not take
// watch_lock() itself.
void end_open_alert(const std::filesystem::path& data, std::string_view rule_id) {
  auto alerts = read_alerts(data);
  auto* open = open_alert(alerts, rule_id);
  if (!open) return;
  (*open)["ended"] = now_or_zero();
  (void)write_alerts(data, std::move(alerts));
}

std::vector<RequestLogEntry> request_log() {
  auto newest_first = api::recent_requests().newest();
  return {newest_first.rbegin(), newest_first.rend()};
}

void start_watcher(const std::filesystem::path& data, std::chrono::milliseconds pass_every) {
  static std::once_flag once;
  // Only the first call in a process starts a thread; later ones are ignored, even with another
  // folder or interval.
  std::call_once(once, [&data, pass_every] {
    // The thread outlives this call, so it captures copies, while the outer lambda runs before the
    // call returns and can use a reference.
    std::thread([data, pass_every] {
      for (;;) {
        // Sleeping comes first, so the first pass runs one interval after the start. An exception
        // leaving the thread would end the process, which is why the whole pass is inside the try.
        std::this_thread::sleep_for(pass_every);
        try {
          const auto entries = request_log();
          const std::int64_t now = now_or_zero();
          evaluate_rules(data, entries, now, device_values());
        } catch (...) {
          // The files stay as they were; the next pass runs as usual.
        }
      }
    }).detach();
  });
}

std::string new_rule_id(std::int64_t now_ns, const std::vector<WatchRule>& rules) {
  std::int64_t ns = std::max<std::int64_t>(now_ns, 0);
  for (;;) {
    // 1,500,000,000 ns gives "w-1-500000000"; if a rule has that id, the next try is
    // "w-1-500000001". Clamping at zero above keeps a minus sign out of the id.
    std::string id = fmt::format("w-{}-{:09}", ns / 1'000'000'000, ns % 1'000'000'000);
    if (std::none_of(rules.begin(), rules.end(), [&](const WatchRule& r) { return r.id == id; }))
      return id;
    ++ns;
  }
}

nlohmann::ordered_json rule_json(const WatchRule& rule) {
  nlohmann::ordered_json j;
  j["id"] = rule.id;
  j["measure"] = rule.measure;
  j["minutes"] = rule.minutes;
  j["on"] = rule.on;
  j["value"] = rule.value;
  j["when"] = rule.when;
  return j;
}

// The keys come out in the order they are set here. `queue` and `requests` are written directly,
// the others as null when unset.
nlohmann::ordered_json measures_json(const WatchMeasures& m) {
  nlohmann::ordered_json j;
  j["disk"] = optional_json(m.disk);
  j["errors"] = optional_json(m.errors);
  j["first_token"] = optional_json(m.first_token);
  j["gpu_temp"] = optional_json(m.gpu_temp);
  j["memory"] = optional_json(m.memory);
  j["queue"] = m.queue;
  j["requests"] = m.requests;
  j["speed"] = optional_json(m.speed);
  return j;
}

}  // namespace tavrin::device

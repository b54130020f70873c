// The "/watch/v1" routes: the measures, rules and alerts for this device's own page.
#include <chrono>
#include <cmath>
#include <mutex>

#include "tavrin/api/guard.hpp"
#include "tavrin/api/json_reply.hpp"
#include "tavrin/common/json_io.hpp"
#include "tavrin/common/json_record.hpp"
#include "tavrin/common/time.hpp"
#include "tavrin/device/watch.hpp"

namespace tavrin::device {
namespace {

namespace asio = boost::asio;
using api::Request;
using api::Response;

// A rule's measure must match one of these seven names exactly. The refusal sentence in asked_rule
// spells out the same seven, so a name added here has to be added there too.
constexpr std::string_view kMeasures[] = {"speed",    "first_token", "errors", "queue",
                                          "gpu_temp", "disk",        "memory"};

// The body that asks for a rule, read by the strict rules of the node's records: an object (other
// members skipped, none twice) or the array of the four values in this order.
struct Asked {
  std::string measure;
  std::string when;
  double value = 0;
  // A zero left here cannot become a rule, because asked_rule refuses anything below 1 minute.
  std::uint32_t minutes = 0;
};
// The field order is also the order of the array form, so ["disk", "above", 90, 5] reads as disk
// above 90 over 5 minutes. Swapping two fields changes what such a body means.
constexpr auto kAsked = json::record(
    "struct Asked", json::field<&Asked::measure>("measure"), json::field<&Asked::when>("when"),
    json::field<&Asked::value>("value"), json::field<&Asked::minutes>("minutes"));
// Only read: nothing writes this record.
[[nodiscard]] Result<void> read_json(json::Reader& r, Asked& v) { return kAsked.read(r, v); }

// A new rule as the page asks for it, checked in the order the answers name.
Result<WatchRule> asked_rule(std::string_view body) {
  // Any body that cannot be read gets this one sentence; the reader's own error is dropped. The
  // later checks each name what they refuse.
  auto asked = json::from_json<Asked>(body);
  if (!asked) return fail("a rule is a measure, above or below, a value and minutes");
  WatchRule rule;
  rule.measure = std::move(asked->measure);
  rule.when = std::move(asked->when);
  rule.value = asked->value;
  const std::uint32_t minutes = asked->minutes;
  if (std::find(std::begin(kMeasures), std::end(kMeasures), rule.measure) == std::end(kMeasures))
    return fail("a rule watches speed, first_token, errors, queue, gpu_temp, disk or memory");
  if (rule.when != "above" && rule.when != "below")
    return fail("a rule is for above or below its value");
  // NaN needs the isfinite test, since both range comparisons are false for it. Both ends of the
  // range pass, 0 as well as 1'000'000.
  if (!std::isfinite(rule.value) || rule.value < 0 || rule.value > 1'000'000)
    return fail("a rule's value is a number from 0");
  // -0.0 gets past the check above because it is not less than 0. It compares equal to 0, so this
  // assignment drops its sign.
  if (rule.value == 0) rule.value = 0;  // minus zero is kept as zero
  if (minutes < 1 || minutes > 60) return fail("a rule watches 1 to 60 minutes");
  rule.minutes = minutes;
  // A new rule starts switched on. Its id is not set here: add_rule picks it under the lock, once
  // it knows the rules already stored.
  rule.on = true;
  return rule;
}

// The body that switches a rule on or off, by the same rules: {"on": true} or [true].
struct Switch {
  bool on = false;
};
constexpr auto kSwitch = json::record("struct Switch", json::field<&Switch::on>("on"));
// Only read: nothing writes this record.
[[nodiscard]] Result<void> read_json(json::Reader& r, Switch& v) { return kSwitch.read(r, v); }

// Nothing means an unreadable body, which is different from a false that was read. Callers test
// the optional first and only then its value.
std::optional<bool> switch_body(std::string_view body) {
  auto read = json::from_json<Switch>(body);
  if (!read) return std::nullopt;
  return read->on;
}

// Nanoseconds since 1970, used for new rule ids. The cast is needed because the tick of
// system_clock differs between platforms; a clock set before 1970 counts as 0.
std::int64_t now_ns() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  return since.count() < 0 ? 0
                           : std::chrono::duration_cast<std::chrono::nanoseconds>(since).count();
}

// Without an id in the path this gives an empty string, which the handlers then look up like any
// other id.
std::string path_id(const Request& r) {
  auto it = r.params.find("id");
  return it == r.params.end() ? std::string() : it->second;
}

// Log, clock and device values are each read once at the top, so the hour, the rules and the last
// five minutes all describe the same moment. The parameters are taken by value because the
// coroutine's frame has to own them.
asio::awaitable<Response> overview(Request request, std::filesystem::path data) {
  if (!api::is_local_request(request)) co_return api::not_local();
  const auto log = request_log();
  const std::int64_t now = std::max<std::int64_t>(now_unix_ms(), 0);
  const auto device = device_values();

  nlohmann::ordered_json hour = nlohmann::ordered_json::array();
  for (std::int64_t i = 0; i < 60; ++i) {
    // Oldest minute first: i = 0 runs from 60 to 59 minutes ago, i = 59 covers the last 60
    // seconds.
    const std::int64_t from = now - (60 - i) * 60'000, to = now - (59 - i) * 60'000;
    std::vector<RequestLogEntry> minute;
    // The start is excluded and the end included, so an entry exactly on a border is counted in
    // one minute, the earlier. Entries with status 0 are left out.
    for (const auto& e : log)
      if (e.status != 0 && e.at_ms > from && e.at_ms <= to) minute.push_back(e);
    // A minute without requests is pushed too, which keeps the array at 60 elements and lets the
    // position tell the time.
    hour.push_back(measures_json(window_measures(minute)));
  }
  nlohmann::ordered_json rules = nlohmann::ordered_json::array();
  for (const auto& rule : read_rules(data)) {
    // Each rule is judged over its own number of minutes, with the device's values added to those
    // of the requests. The loop does not look at whether the rule is on.
    const auto crossed = rule_crossed(
        rule, with_device(window_measures(requests_in_window(log, now, rule.minutes)), device));
    nlohmann::ordered_json entry;
    // Null is a third answer beside the crossed value: rule_crossed had nothing to say. Both
    // branches are wrapped because the conditional needs one common type.
    entry["crossed"] = crossed ? nlohmann::ordered_json(*crossed) : nlohmann::ordered_json(nullptr);
    entry["rule"] = rule_json(rule);
    rules.push_back(std::move(entry));
  }
  auto alerts = read_alerts(data);
  nlohmann::ordered_json body;
  body["alerts"] = nlohmann::ordered_json::array();
  // Walked from the back, so the alert stored last comes first on the page. The list is a local
  // copy, so its elements can be moved out.
  for (auto it = alerts.rbegin(); it != alerts.rend(); ++it)
    body["alerts"].push_back(std::move(*it));
  body["hour"] = std::move(hour);
  body["last"] =
      measures_json(with_device(window_measures(requests_in_window(log, now, 5)), device));
  body["now"] = now;
  body["rules"] = std::move(rules);
  co_return api::json_reply_no_store(200, body);
}

asio::awaitable<Response> add_rule(Request request, std::filesystem::path data) {
  if (!api::is_local_request(request)) co_return api::not_local();
  auto rule = asked_rule(request.message.body());
  if (!rule) co_return api::error_body(400, rule.error().message);
  // Held until the handler returns, so that reading, changing and writing the rules is one step
  // and no other change gets lost between. There must be no co_await below while it is held: the
  // coroutine could resume on another thread, and a mutex must be unlocked by the thread that
  // locked it.
  std::lock_guard guard(watch_lock());
  auto rules = read_rules(data);
  if (rules.size() >= kMostRules) co_return api::error_body(409, "50 rules at most");
  // The rules already stored go in along with the time, so this has to run under the same lock as
  // the write.
  rule->id = new_rule_id(now_ns(), rules);
  rules.push_back(*rule);
  if (auto written = write_rules(data, rules); !written)
    co_return api::error_body(500, written.error().message);
  nlohmann::ordered_json body;
  body["id"] = rule->id;
  co_return api::json_reply_no_store(200, body);
}

asio::awaitable<Response> switch_rule(Request request, std::filesystem::path data) {
  if (!api::is_local_request(request)) co_return api::not_local();
  const std::string id = path_id(request);
  const auto on = switch_body(request.message.body());
  // The body is checked before the id is looked up, so a bad body answers 400 even for a rule that
  // does not exist.
  if (!on) co_return api::error_body(400, "say on: true or false");
  std::lock_guard guard(watch_lock());
  auto rules = read_rules(data);
  auto it =
      std::find_if(rules.begin(), rules.end(), [&](const WatchRule& r) { return r.id == id; });
  if (it == rules.end()) co_return api::error_body(404, "no such rule");
  it->on = *on;
  if (auto written = write_rules(data, rules); !written)
    co_return api::error_body(500, written.error().message);
  // Only after the rules are written: if the write fails, the rule is still on in the file and its
  // open alert stays.
  if (!*on) end_open_alert(data, id);
  nlohmann::ordered_json body;
  body["id"] = id;
  body["on"] = *on;
  co_return api::json_reply_no_store(200, body);
}

asio::awaitable<Response> remove_rule(Request request, std::filesystem::path data) {
  if (!api::is_local_request(request)) co_return api::not_local();
  const std::string id = path_id(request);
  std::lock_guard guard(watch_lock());
  auto rules = read_rules(data);
  // Zero erased means the id is unknown, and the file is not written again. Removing the same rule
  // twice therefore answers 404 the second time.
  if (std::erase_if(rules, [&](const WatchRule& r) { return r.id == id; }) == 0)
    co_return api::error_body(404, "no such rule");
  if (auto written = write_rules(data, rules); !written)
    co_return api::error_body(500, written.error().message);
  end_open_alert(data, id);
  nlohmann::ordered_json body;
  body["removed"] = id;
  co_return api::json_reply_no_store(200, body);
}

}  // namespace

// Besides building the router this starts the watcher, so calling it has an effect even if the
// router is dropped. Each handler holds its own copy of the folder's path, because the reference
// passed in may be gone when a request arrives.
api::Router watch_routes(const std::filesystem::path& data, std::chrono::milliseconds pass_every) {
  start_watcher(data, pass_every);
  api::Router router;
  router.route(api::http::verb::get, "/watch/v1",
               [data](Request r) { return overview(std::move(r), data); });
  router.route(api::http::verb::post, "/watch/v1/rules",
               [data](Request r) { return add_rule(std::move(r), data); });
  router.route(api::http::verb::post, "/watch/v1/rules/{id}",
               [data](Request r) { return switch_rule(std::move(r), data); });
  router.route(api::http::verb::delete_, "/watch/v1/rules/{id}",
               [data](Request r) { return remove_rule(std::move(r), data); });
  return router;
}

}  // namespace tavrin::device

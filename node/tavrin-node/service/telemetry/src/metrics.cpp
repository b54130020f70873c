// The "/metrics" page of this device.
#include "tavrin/service/telemetry/metrics.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <string_view>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "tavrin/ring/frames.hpp"

namespace tavrin::service::telemetry {

namespace {

// The texts are views and must outlive the entry; metrics_page() fills them from string literals.
// Since `value` is a double, whole numbers above 2^53 may be rounded.
struct Metric {
  std::string_view name;
  std::string_view type;
  std::string_view help;
  double value;
};

}  // namespace

std::string metric_number(double value) {
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value > 0 ? "+Inf" : "-Inf";
  // Fixed notation without a precision is the shortest form that reads back exactly; the largest
  // double written this way has 309 digits before the point.
  char buffer[400];
  // std::to_chars writes no terminating zero, so the string is built from the range up to `end`.
  // Very small values fit too: 5e-324 takes 326 characters.
  auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::fixed);
  if (ec != std::errc{}) return "NaN";
  return std::string(buffer, end);
}

// Writes the metrics in the order of the array below, so a new metric needs only an entry there. A
// figure left at zero still gets its three lines.
std::string metrics_page(const MetricsFigures& f) {
  auto whole = [](std::uint64_t v) { return static_cast<double>(v); };
  const Metric metrics[] = {
      {"tokens_computed_total", "counter",
       "Tokens this device's windows computed since the service started.",
       whole(f.tokens_computed)},
      {"compute_seconds_total", "counter", "Time this device's windows spent computing.",
       whole(f.compute_us) / 1'000'000.0},
      {"members", "gauge", "Devices in the cluster.", whole(f.members)},
      {"plan_version", "gauge", "The version of the plan this device runs.", whole(f.plan_version)},
      {"plan_stages", "gauge", "Devices computing the running model; 0 when none runs.",
       whole(f.plan_stages)},
      {"memory_offered_bytes", "gauge", "Memory this device offers the cluster now.",
       whole(f.memory_offered_bytes)},
      {"memory_used_bytes", "gauge", "Memory in use on this device.", whole(f.memory_used_bytes)},
      {"cpu_load", "gauge", "This device's CPU load, 0 to 1.", static_cast<double>(f.cpu_load)},
      {"loop_lag_max_seconds", "gauge",
       "The longest delay of the service loop's 100 ms timer over the last minute.",
       f.loop_lag_seconds},
  };
  std::string out;
  for (const auto& m : metrics) {
    // The prefix is added once, so that the help, type and sample lines carry the same name, which
    // ties them together in the format.
    const std::string name = "tavrin_" + std::string(m.name);
    out += "# HELP " + name + " " + std::string(m.help) + "\n";
    out += "# TYPE " + name + " " + std::string(m.type) + "\n";
    out += name + " " + metric_number(m.value) + "\n";
  }
  return out;
}

// Each source is read at its own moment, so the figures need not belong to the same instant.
// `loop_lag_seconds` stays 0 here; metrics_text() fills it in.
MetricsFigures metrics_figures(const MetricsParts& parts) {
  MetricsFigures f;
  // 1. This device's own telemetry, or zeros before the publisher's first tick.
  parts.telemetry->with([&](const auto& telemetry) {
    auto it = telemetry.find(parts.self);
    if (it == telemetry.end()) return;
    f.memory_offered_bytes = it->second.memory_offered_bytes;
    f.memory_used_bytes = it->second.memory_used_bytes;
    f.cpu_load = it->second.cpu_load;
  });
  // 2. The current plan, or none.
  if (auto plan = parts.plan()) {
    // Without a plan both the version and the number of stages stay 0.
    f.plan_version = plan->version;
    f.plan_stages = plan->stages.size();
  }
  // 3. The work counters (atomic, read without a lock) and the member set.
  auto& counters = ring::step_counters();
  // Relaxed loads are enough because each counter is reported by itself; nothing else is read on
  // the strength of its value.
  f.tokens_computed = counters.computed_tokens.load(std::memory_order_relaxed);
  f.compute_us = counters.compute_us.load(std::memory_order_relaxed);
  if (parts.members) f.members = parts.members->list().size();
  return f;
}

// Without a lag monitor the metric is still on the page, as 0, just as for a loop that was never
// late. The lag is kept in microseconds: 250,000 becomes 0.25 seconds.
std::string metrics_text(const MetricsParts& parts, const LoopLag* lag) {
  MetricsFigures figures = metrics_figures(parts);
  if (lag)
    figures.loop_lag_seconds =
        static_cast<double>(lag->most_in_last_minute(std::chrono::steady_clock::now()).count()) /
        1e6;
  return metrics_page(figures);
}

// The lag is the time between the moment the timer was due and the moment this coroutine runs
// again, so it includes the wait for the loop to get to it. Due at 100 ms and resumed at 350 ms,
// it notes 250 ms and is next due at 450 ms.
boost::asio::awaitable<void> LoopLag::run() {
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor);
  auto due = std::chrono::steady_clock::now() + kEvery;
  for (;;) {
    timer.expires_at(due);
    auto [ec] = co_await timer.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
    // Cancelling the wait reports an error here, which ends the loop without an exception.
    if (ec) co_return;
    const auto now = std::chrono::steady_clock::now();
    note(now, std::chrono::duration_cast<std::chrono::microseconds>(now - due));
    // The next one is due a period after this one fired, so that one long stall counts once.
    due = now + kEvery;
  }
}

// Keeps one maximum per second in a ring of 60 slots, so memory stays fixed however many lags are
// noted.
void LoopLag::note(std::chrono::steady_clock::time_point at, std::chrono::microseconds lag) {
  const std::int64_t second =
      std::chrono::duration_cast<std::chrono::seconds>(at.time_since_epoch()).count();
  std::lock_guard guard(mutex_);
  Second& slot = seconds_[static_cast<std::size_t>(second % 60)];
  // Seconds 65 and 125 share slot 5. A slot that still holds another second is started afresh, or
  // an old maximum would pass for a new one.
  if (slot.second != second) slot = Second{second, std::chrono::microseconds(0)};
  slot.most = std::max(slot.most, lag);
}

// Slots are not cleared as time passes, so their age is checked here: at second 125, those of
// seconds 66 to 125 count and one left from 65 does not. Unused slots hold -1 and are skipped. As
// the current second is only partly over, the window is slightly under a full minute.
std::chrono::microseconds LoopLag::most_in_last_minute(
    std::chrono::steady_clock::time_point now) const {
  const std::int64_t second =
      std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count();
  // The same lock as in note(), so that a slot's second and its maximum are read as a pair.
  std::lock_guard guard(mutex_);
  std::chrono::microseconds most{0};
  for (const auto& slot : seconds_)
    if (slot.second >= 0 && slot.second > second - 60 && slot.second <= second)
      most = std::max(most, slot.most);
  return most;
}

}  // namespace tavrin::service::telemetry

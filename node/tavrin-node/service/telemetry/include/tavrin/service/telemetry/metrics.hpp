#pragma once
// The "/metrics" page: this device's numbers in the Prometheus text exposition format, built on
// each request from the service's shared state (nothing is kept between requests).
#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "tavrin/v1/plan.hpp"
#include "tavrin/v1/telemetry.hpp"

#include "tavrin/network/members.hpp"
#include "tavrin/service/status/named.hpp"
#include "tavrin/types/node_id.hpp"

namespace tavrin::service::telemetry {

// The lag of the service's loop: how late a timer due every 100 ms fires, the longest of the last
// minute. Anything that holds the loop (a slow handler, a large parse, a file read whole) shows
// here before the members notice missing heartbeats.
class LoopLag {
 public:
  static constexpr std::chrono::milliseconds kEvery{100};

  // Waits for the timer again and again on the loop it runs on, until cancelled.
  boost::asio::awaitable<void> run();
  // Notes one lag seen at `at`.
  void note(std::chrono::steady_clock::time_point at, std::chrono::microseconds lag);
  // The longest lag noted in the minute up to `now`; zero when none was.
  std::chrono::microseconds most_in_last_minute(std::chrono::steady_clock::time_point now) const;

 private:
  // The longest lag of each of the last 60 seconds, by the second since the clock's epoch.
  struct Second {
    std::int64_t second = -1;
    std::chrono::microseconds most{0};
  };
  mutable std::mutex mutex_;
  std::array<Second, 60> seconds_{};
};

// The figures of one page, copied out of the service before the text is written.
struct MetricsFigures {
  std::uint64_t tokens_computed = 0;
  std::uint64_t compute_us = 0;
  std::uint64_t members = 0;
  std::uint64_t plan_version = 0;
  std::uint64_t plan_stages = 0;
  std::uint64_t memory_offered_bytes = 0;
  std::uint64_t memory_used_bytes = 0;
  float cpu_load = 0;
  // The longest lag of the service's loop in the last minute.
  double loop_lag_seconds = 0;
};

// The shortest decimal that reads back to `value`, without an exponent: "12", "0.25", "1.5".
// Values that are not finite use the format's own spellings "NaN", "+Inf" and "-Inf".
std::string metric_number(double value);

// The nine metrics, three lines each (help, type, sample), each line ending with a line feed.
std::string metrics_page(const MetricsFigures& figures);

// What a page reads of the running service.
struct MetricsParts {
  NodeId self;
  std::shared_ptr<const status::Named<std::map<NodeId, v1::Telemetry>>> telemetry;
  std::function<std::optional<v1::PlacementPlan>()> plan;  // a copy of the plan followed now
  std::shared_ptr<const network::MemberSet> members;       // none: no members counted
};

// Copies this device's telemetry, the current plan, the process-wide work counters and the member
// count, each under its own lock taken one after the other. Cannot fail.
MetricsFigures metrics_figures(const MetricsParts& parts);

// The page; `lag` is the loop's lag monitor, when one runs.
std::string metrics_text(const MetricsParts& parts, const LoopLag* lag = nullptr);

}  // namespace tavrin::service::telemetry

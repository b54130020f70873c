#pragma once
// The "/metrics" page: this device's numbers in the Prometheus text exposition format, built on
// each request from the service's shared state (nothing is kept between requests).
#include <cstdint>
#include <string>

namespace tavrin::service::node {

class NodeService;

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
};

// The shortest decimal that reads back to `value`, without an exponent: "12", "0.25", "1.5".
// Values that are not finite use the format's own spellings "NaN", "+Inf" and "-Inf".
std::string metric_number(double value);

// The eight metrics, three lines each (help, type, sample), each line ending with a line feed.
std::string metrics_page(const MetricsFigures& figures);

// Copies this device's telemetry, the current plan, the process-wide work counters and the member
// count, each under its own lock taken one after the other. Cannot fail.
MetricsFigures metrics_figures(const NodeService& service);

std::string metrics_text(const NodeService& service);

}  // namespace tavrin::service::node

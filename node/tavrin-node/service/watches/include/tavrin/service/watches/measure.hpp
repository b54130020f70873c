#pragma once
// The start-up's measurements of this device: the processor (memory bandwidth and compute, one
// second each on the offered threads, as the device profile measures them) and the read speed of
// the disk that holds the data folder.
#include <cstdint>
#include <filesystem>
#include <string>

namespace tavrin::service::watches {

struct ProcessorSpeed {
  double bytes_per_second = 0;
  double flops = 0;
};

// Blocks for about two seconds.
ProcessorSpeed processor_measurement(std::uint32_t threads);
// Where a profile is kept and what it is measured on.
struct KeptProfileAt {
  std::filesystem::path data;
  std::string cpu_model;
  std::uint32_t threads = 1;
};
// The start-up's processor speed: the profile kept in the data folder when it was measured on this
// processor with as many threads, else a new measurement, kept for the next start.
ProcessorSpeed start_up_processor(const KeptProfileAt& at);
// Keeps a new measurement for the next start, so that a start after a re-measurement uses the
// newer one; a measurement that failed (zeros) is not kept.
void keep_processor_speed(const KeptProfileAt& at, const ProcessorSpeed& speed);
// Bytes per second read from a file written in the folder; 0 when the measurement fails.
double disk_read_bytes_per_second(const std::filesystem::path& folder);

}  // namespace tavrin::service::watches

#pragma once
// The start-up's measurements of this device: the processor (memory bandwidth and compute, one
// second each on the offered threads, as the device profile measures them) and the read speed of the disk that holds the data folder.
#include <cstdint>
#include <filesystem>

namespace tavrin::service::node {

struct ProcessorSpeed {
  double bytes_per_second = 0;
  double flops = 0;
};

// Blocks for about two seconds.
ProcessorSpeed processor_measurement(std::uint32_t threads);
// Bytes per second read from a file written in the folder; 0 when the measurement fails.
double disk_read_bytes_per_second(const std::filesystem::path& folder);

}  // namespace tavrin::service::node

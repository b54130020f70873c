#pragma once
// Small measurements of the device and the records that carry them.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace tavrin::consensus::state::device {

// One entry of the kernel's power-supply folder.
struct PowerSupply {
  std::optional<std::string> type;
  std::optional<std::string> status;
  std::optional<std::uint8_t> capacity;
  std::optional<bool> online;
  friend bool operator==(const PowerSupply&, const PowerSupply&) = default;
};
// One entry per listed folder entry, in listing order; empty when the folder cannot be read.
std::vector<PowerSupply> read_power_supplies(const std::filesystem::path& folder);

// Arithmetic operations per second and bytes read per second, each measured for about `budget`.
double compute_speed(std::chrono::nanoseconds budget);
double memory_speed(std::chrono::nanoseconds budget);

// What the hand-on test reads of a member's telemetry.
enum class Thermal : std::uint8_t {
  Unspecified = 0,
  Nominal = 1,
  Fair = 2,
  Serious = 3,
  Critical = 4
};
struct PowerFacts {
  bool on_battery = false;
  bool charging = false;
  float battery_fraction = 0;
};
struct TelemetryFacts {
  std::uint64_t memory_offered_bytes = 0;
  float owner_cpu_load = 0;
  Thermal thermal = Thermal::Unspecified;
  std::optional<PowerFacts> power;
};
// Why a member should hand its layers on, if it should.
std::optional<std::string_view> hand_on_reason(const TelemetryFacts& t);

// One sample of the computer's load.
struct HostSample {
  std::int64_t at_ms = 0;
  float cpu = 0;
  std::uint64_t memory_used = 0;
  std::uint64_t memory_total = 0;
  std::uint64_t net_in = 0;
  std::uint64_t net_out = 0;
  std::optional<float> gpu;
  std::optional<std::uint64_t> gpu_memory_used;
  std::optional<std::uint64_t> gpu_memory_total;
  std::optional<float> gpu_hottest;
};
// The ten keys in order; numbers that are not finite as null.
nlohmann::ordered_json host_sample_json(const HostSample& s);

// The memory in bytes that the node may count on.
std::uint64_t memory_claim(std::uint64_t ceiling, std::uint64_t in_use, std::uint64_t allowance,
                           std::optional<float> pressure);

}  // namespace tavrin::consensus::state::device

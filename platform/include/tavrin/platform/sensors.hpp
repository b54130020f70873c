#pragma once
// The computer's temperature sensors and its power supply, as the system reports them.
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace tavrin::platform {

struct TemperatureSensor {
  std::string label;                      // where it sits ("thermal_zone0", "coretemp temp1")
  float celsius = 0;                      // current temperature
  std::optional<float> critical_celsius;  // the critical point, when the sensor reports one
};

// Every thermal zone, then every hwmon temperature input, in name order. `sys` is the root of
// the system's device tree ("/sys"); a sensor whose temperature cannot be read is left out.
std::vector<TemperatureSensor> read_temperature_sensors(const std::filesystem::path& sys = "/sys");

struct PowerStatus {
  bool on_battery = false;     // running from the battery (the mains are known to be off)
  bool charging = false;       // the battery is charging
  float battery_fraction = 0;  // 0 to 1; 1 without a battery
};

// The power supply's state; none when the system tells nothing of mains or battery. A computer
// with a mains supply and no battery reads as {on_battery false, charging false, fraction 1}.
// A battery whose charge the system does not give reads as fraction 0. Batteries of devices
// (mice, headsets) do not count.
std::optional<PowerStatus> read_power_status(const std::filesystem::path& sys = "/sys");

}  // namespace tavrin::platform

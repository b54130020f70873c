// Temperature sensors and the power supply from the kernel's device tree: /sys/class/thermal,
// /sys/class/hwmon and /sys/class/power_supply. Temperatures there are in thousandths of a degree.
#include "tavrin/platform/sensors.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <fstream>
#include <string_view>

namespace tavrin::platform {
namespace fs = std::filesystem;
namespace {

// The first line of a small attribute file, without surrounding white space; none when unreadable.
std::optional<std::string> attribute(const fs::path& p) {
  std::ifstream in(p);
  if (!in) return std::nullopt;
  std::string line;
  if (!std::getline(in, line)) return std::nullopt;
  const auto b = line.find_first_not_of(" \t\r");
  if (b == std::string::npos) return std::string{};
  const auto e = line.find_last_not_of(" \t\r");
  return line.substr(b, e - b + 1);
}

std::optional<long long> integer_attribute(const fs::path& p) {
  auto text = attribute(p);
  if (!text || text->empty()) return std::nullopt;
  long long v = 0;
  auto [end, ec] = std::from_chars(text->data(), text->data() + text->size(), v);
  if (ec != std::errc{} || end != text->data() + text->size()) return std::nullopt;
  return v;
}

std::optional<float> millidegrees(const fs::path& p) {
  auto v = integer_attribute(p);
  if (!v) return std::nullopt;
  return static_cast<float>(static_cast<double>(*v) / 1000.0);
}

// The entries of a folder whose names start with `prefix`, in name order.
std::vector<fs::path> entries(const fs::path& folder, std::string_view prefix) {
  std::vector<fs::path> out;
  std::error_code ec;
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec))
    if (it->path().filename().string().starts_with(prefix)) out.push_back(it->path());
  std::sort(out.begin(), out.end());
  return out;
}

void thermal_zones(const fs::path& sys, std::vector<TemperatureSensor>& out) {
  for (const auto& zone : entries(sys / "class" / "thermal", "thermal_zone")) {
    auto t = millidegrees(zone / "temp");
    if (!t) continue;
    TemperatureSensor s{zone.filename().string(), *t, std::nullopt};
    // The trip point typed "critical" is the zone's critical temperature.
    for (int i = 0; i < 64; ++i) {
      auto type = attribute(zone / ("trip_point_" + std::to_string(i) + "_type"));
      if (!type) break;
      if (*type != "critical") continue;
      s.critical_celsius = millidegrees(zone / ("trip_point_" + std::to_string(i) + "_temp"));
      break;
    }
    out.push_back(std::move(s));
  }
}

void hwmon_inputs(const fs::path& sys, std::vector<TemperatureSensor>& out) {
  for (const auto& chip : entries(sys / "class" / "hwmon", "hwmon")) {
    const std::string name = attribute(chip / "name").value_or(chip.filename().string());
    std::vector<std::pair<int, fs::path>> inputs;
    for (const auto& f : entries(chip, "temp")) {
      const std::string file = f.filename().string();
      if (!file.ends_with("_input")) continue;
      int n = 0;
      const auto digits = std::string_view(file).substr(4, file.size() - 4 - 6);
      auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), n);
      if (ec != std::errc{} || end != digits.data() + digits.size()) continue;
      inputs.emplace_back(n, f);
    }
    std::sort(inputs.begin(), inputs.end());
    for (const auto& [n, input] : inputs) {
      auto t = millidegrees(input);
      if (!t) continue;
      const std::string stem = "temp" + std::to_string(n);
      TemperatureSensor s{name + " " + attribute(chip / (stem + "_label")).value_or(stem), *t,
                          millidegrees(chip / (stem + "_crit"))};
      out.push_back(std::move(s));
    }
  }
}

}  // namespace

std::vector<TemperatureSensor> read_temperature_sensors(const fs::path& sys) {
  std::vector<TemperatureSensor> out;
  thermal_zones(sys, out);
  hwmon_inputs(sys, out);
  return out;
}

std::optional<PowerStatus> read_power_status(const fs::path& sys) {
  bool mains_seen = false, mains_online = false;
  std::optional<fs::path> battery;
  for (const auto& supply : entries(sys / "class" / "power_supply", "")) {
    const auto type = attribute(supply / "type");
    if (!type) continue;
    if (*type == "Battery") {
      // A battery of a connected device (a mouse, a headset) is not the computer's.
      if (attribute(supply / "scope").value_or("") == "Device") continue;
      if (!battery) battery = supply;
    } else if (*type == "Mains" || type->starts_with("USB")) {
      auto online = integer_attribute(supply / "online");
      if (!online) continue;
      mains_seen = true;
      mains_online = mains_online || *online != 0;
    }
  }
  if (!battery) {
    if (!mains_seen) return std::nullopt;
    return PowerStatus{false, false, 1.0f};
  }
  const std::string status = attribute(*battery / "status").value_or("");
  PowerStatus p;
  p.charging = status == "Charging";
  // Known to run from the battery: the mains report off, or, with no mains reported at all, the
  // battery says it is discharging.
  const bool mains_off = mains_seen ? !mains_online : status == "Discharging";
  p.on_battery = mains_off && !p.charging;
  auto percent = integer_attribute(*battery / "capacity");
  p.battery_fraction =
      percent && *percent >= 0 && *percent <= 100 ? static_cast<float>(*percent) / 100.0f : 0.0f;
  return p;
}

}  // namespace tavrin::platform

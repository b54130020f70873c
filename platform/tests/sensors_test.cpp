// The processor counters, temperature sensors and power supply read from fixed texts and from a
// fake device tree in a temporary folder.
#include <gtest/gtest.h>

#include <fstream>

#include "tavrin/platform/sensors.hpp"
#include "tavrin/platform/system_load.hpp"
#include "tavrin/test_support/temp_folder.hpp"

using namespace tavrin::platform;
namespace fs = std::filesystem;

namespace {

void put(const fs::path& file, const std::string& text) {
  fs::create_directories(file.parent_path());
  std::ofstream(file) << text;
}

}  // namespace

TEST(SystemLoad, ProcStatAggregateLine) {
  // user nice system idle iowait irq softirq steal guest guest_nice: the guest times are inside
  // user and nice already and must not be counted twice.
  const char* text =
      "cpu  100 20 30 800 50 5 5 10 40 2\n"
      "cpu0 50 10 15 400 25 2 3 5 20 1\n"
      "intr 12345\n";
  auto t = parse_cpu_times(text);
  ASSERT_TRUE(t);
  EXPECT_EQ(t->busy, 160u);  // 100 + 20 + 30 + 5 + 5
  EXPECT_EQ(t->stolen, 10u);
  EXPECT_EQ(t->total, 1020u);  // busy + 800 idle + 50 iowait + 10 stolen

  EXPECT_DOUBLE_EQ(cpu_usage_percent({100, 1000}, {150, 1100}), 50.0);
  EXPECT_DOUBLE_EQ(cpu_usage_percent({100, 1000}, {100, 1000}), 0.0);  // no time passed
  EXPECT_DOUBLE_EQ(cpu_usage_percent({100, 1000}, {50, 900}), 0.0);    // counters went back
  // The host gave half the time to other guests: only what ran here is busy.
  EXPECT_DOUBLE_EQ(cpu_usage_percent({100, 1000, 0}, {125, 1100, 50}), 25.0);

  EXPECT_FALSE(parse_cpu_times("cpu0 1 2 3 4\n"));  // no aggregate line
  EXPECT_FALSE(parse_cpu_times("cpu 1 2 x 4\n"));
  EXPECT_FALSE(parse_cpu_times("cpu 1 2\n"));
  EXPECT_TRUE(read_cpu_times());
}

TEST(SystemLoad, ProcessorsTheRestOfTheComputerLeavesFree) {
  // A name with spaces and parentheses: the fields count from the last ')'.
  EXPECT_EQ(parse_process_cpu_ticks(
                "4242 (tavrin (x) y) S 1 4242 4242 0 -1 4194560 100 0 0 0 70 30 0 0 30 10 3 0 9"),
            100u);
  EXPECT_FALSE(parse_process_cpu_ticks("4242 (short) S 1 2 3"));
  EXPECT_FALSE(parse_process_cpu_ticks("4242 tavrin S 1 4242 4242 0 -1 4194560 100 0 0 0 70 30"));
  EXPECT_FALSE(parse_process_cpu_ticks("4242 (t) S 1 4242 4242 0 -1 4194560 100 0 0 0 x 30 0"));
  const auto own = read_own_cpu_ticks();
  ASSERT_TRUE(own);

  // Four processors, 100 ticks of time passed on each (400 in all).
  struct Case {
    CpuTimes before, after;
    std::uint64_t own_before, own_after;
    double free;
  } cases[] = {
      {{0, 1000}, {0, 1400}, 0, 0, 4.0},      // nothing ran
      {{0, 1000}, {200, 1400}, 0, 200, 4.0},  // only this process ran, on two processors
      {{0, 1000}, {300, 1400}, 0, 200, 3.0},  // something else took one processor
      {{0, 1000}, {400, 1400}, 0, 0, 0.0},    // everything else took every processor
      {{0, 1000}, {400, 1400}, 0, 400, 4.0},  // this process took every processor
      {{500, 1000}, {400, 1400}, 0, 0, 4.0},  // the counters went back
      {{0, 1000}, {0, 1000}, 0, 0, 4.0},      // no time passed
      {{0, 1000},
       {100, 1400},
       50,
       0,
       3.0},  // this process's counter went back: all counted as others'
      {{0, 1000, 0}, {200, 1400, 100}, 0, 200, 3.0},  // the host's other guests took one processor
  };
  for (const auto& c : cases)
    EXPECT_DOUBLE_EQ(processors_left_free(c.before, c.after, c.own_before, c.own_after, 4), c.free)
        << c.after.busy << " busy, " << c.own_after << " own";
}

TEST(Sensors, ThermalZonesAndHwmonInputs) {
  tavrin::test_support::TempFolder sys;
  const auto zone0 = sys / "class/thermal/thermal_zone0";
  put(zone0 / "temp", "45500\n");
  put(zone0 / "trip_point_0_type", "passive\n");
  put(zone0 / "trip_point_0_temp", "80000\n");
  put(zone0 / "trip_point_1_type", "critical\n");
  put(zone0 / "trip_point_1_temp", "105000\n");
  put(sys / "class/thermal/thermal_zone1/temp", "not a number\n");  // left out
  put(sys / "class/thermal/thermal_zone2/temp", "-2000\n");         // kept: the caller judges it
  const auto chip = sys / "class/hwmon/hwmon3";
  put(chip / "name", "coretemp\n");
  put(chip / "temp1_input", "61000\n");
  put(chip / "temp1_crit", "100000\n");
  put(chip / "temp1_label", "Package id 0\n");
  put(chip / "temp10_input", "58000\n");  // numbered inputs sort by number, not by text
  put(chip / "temp2_input", "59000\n");

  const auto sensors = read_temperature_sensors(sys.path);
  ASSERT_EQ(sensors.size(), 5u);
  EXPECT_EQ(sensors[0].label, "thermal_zone0");
  EXPECT_FLOAT_EQ(sensors[0].celsius, 45.5f);
  ASSERT_TRUE(sensors[0].critical_celsius);
  EXPECT_FLOAT_EQ(*sensors[0].critical_celsius, 105.0f);
  EXPECT_FLOAT_EQ(sensors[1].celsius, -2.0f);
  EXPECT_FALSE(sensors[1].critical_celsius);
  EXPECT_EQ(sensors[2].label, "coretemp Package id 0");
  EXPECT_FLOAT_EQ(*sensors[2].critical_celsius, 100.0f);
  EXPECT_EQ(sensors[3].label, "coretemp temp2");
  EXPECT_FALSE(sensors[3].critical_celsius);
  EXPECT_EQ(sensors[4].label, "coretemp temp10");

  tavrin::test_support::TempFolder empty;
  EXPECT_TRUE(read_temperature_sensors(empty.path).empty());
}

TEST(Sensors, PowerSupplies) {
  struct Supply {
    std::string name, type, online, status, capacity, scope;
  };
  struct Case {
    std::string what;
    std::vector<Supply> supplies;
    std::optional<PowerStatus> want;
  };
  const std::vector<Case> cases = {
      {"nothing reported", {}, std::nullopt},
      {"a desktop: mains, no battery",
       {{"AC", "Mains", "1", "", "", ""}},
       PowerStatus{false, false, 1.0f}},
      {"a laptop charging on mains",
       {{"AC", "Mains", "1", "", "", ""}, {"BAT0", "Battery", "", "Charging", "40", ""}},
       PowerStatus{false, true, 0.4f}},
      {"a laptop on battery",
       {{"AC", "Mains", "0", "", "", ""}, {"BAT0", "Battery", "", "Discharging", "75", ""}},
       PowerStatus{true, false, 0.75f}},
      {"full on mains",
       {{"ADP1", "Mains", "1", "", "", ""}, {"BAT1", "Battery", "", "Full", "100", ""}},
       PowerStatus{false, false, 1.0f}},
      {"no mains reported, discharging",
       {{"BAT0", "Battery", "", "Discharging", "20", ""}},
       PowerStatus{true, false, 0.2f}},
      {"a charge beyond 100 or none reads as 0",
       {{"AC", "Mains", "1", "", "", ""}, {"BAT0", "Battery", "", "Not charging", "255", ""}},
       PowerStatus{false, false, 0.0f}},
      {"no charge given",
       {{"AC", "Mains", "0", "", "", ""}, {"BAT0", "Battery", "", "Discharging", "", ""}},
       PowerStatus{true, false, 0.0f}},
      {"a mouse's battery is not the computer's",
       {{"hidpp_battery_0", "Battery", "", "Discharging", "10", "Device"}},
       std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    tavrin::test_support::TempFolder sys;
    fs::create_directories(sys / "class/power_supply");
    for (const auto& s : c.supplies) {
      const auto dir = sys / "class/power_supply" / s.name;
      put(dir / "type", s.type + "\n");
      if (!s.online.empty()) put(dir / "online", s.online + "\n");
      if (!s.status.empty()) put(dir / "status", s.status + "\n");
      if (!s.capacity.empty()) put(dir / "capacity", s.capacity + "\n");
      if (!s.scope.empty()) put(dir / "scope", s.scope + "\n");
    }
    const auto got = read_power_status(sys.path);
    ASSERT_EQ(got.has_value(), c.want.has_value());
    if (!got) continue;
    EXPECT_EQ(got->on_battery, c.want->on_battery);
    EXPECT_EQ(got->charging, c.want->charging);
    EXPECT_FLOAT_EQ(got->battery_fraction, c.want->battery_fraction);
  }
}

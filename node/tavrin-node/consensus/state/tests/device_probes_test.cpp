/*
 * Checks the device probes against made-up power-supply folders, telemetry and memory figures, so
 * that the expected results do not depend on the machine running the tests, apart from the two
 * speed measurements at the end.
 */
#include <gtest/gtest.h>

#include <fstream>

#include "tavrin/common/json.hpp"
#include "tavrin/consensus/state/device_probes.hpp"
#include "tavrin/test_support/temp_folder.hpp"

using namespace tavrin;
using namespace tavrin::consensus::state::device;
namespace fs = std::filesystem;

TEST(DeviceProbes, PowerSupplies) {
  test_support::TempFolder folder;
  const auto dir = folder / "power";
  // Capacity must fit a std::uint8_t: "87\n" and "+87" both read as 87, while "256" and "-5" give
  // no value. A null `online` means that file is not created at all.
  struct Entry {
    const char* name;
    const char* capacity;
    const char* online;
    std::optional<std::uint8_t> cap;
    std::optional<bool> on;
  } entries[] = {
      {"BAT0", "87\n", "0", 87, false},
      {"BAT1", "256", "word", std::nullopt, std::nullopt},
      {"BAT2", "-5", "1", std::nullopt, true},
      {"BAT3", "+87", nullptr, 87, std::nullopt},
  };
  for (auto& e : entries) {
    fs::create_directories(dir / e.name);
    std::ofstream(dir / e.name / "type") << "Battery\n";
    std::ofstream(dir / e.name / "capacity") << e.capacity;
    if (e.online) std::ofstream(dir / e.name / "online") << e.online;
  }
  auto list = read_power_supplies(dir);
  ASSERT_EQ(list.size(), 4u);
  for (auto& p : list) {
    EXPECT_EQ(p.type, "Battery");
    EXPECT_FALSE(p.status);
  }
  std::sort(list.begin(), list.end(), [](auto& a, auto& b) { return a.capacity < b.capacity; });
  std::size_t with_capacity = 0;
  // Each comparison adds 0 or 1, and an absent capacity never equals 87, so BAT0 and BAT3 make the
  // count 2.
  for (auto& p : list) with_capacity += p.capacity == std::optional<std::uint8_t>(87);
  EXPECT_EQ(with_capacity, 2u);
  fs::remove_all(dir);
  EXPECT_TRUE(read_power_supplies(dir).empty());
}

TEST(DeviceProbes, HandOnAndClaims) {
  // Each step keeps the earlier conditions and adds a stronger one, which pins the priority: no
  // memory offered beats heat, and heat beats a low battery. A fraction of 0.2 is still enough;
  // 0.19 is not.
  TelemetryFacts t{1, 0.1f, Thermal::Nominal, std::nullopt};
  EXPECT_FALSE(hand_on_reason(t));
  t.power = PowerFacts{true, false, 0.2f};
  EXPECT_FALSE(hand_on_reason(t));
  t.power->battery_fraction = 0.19f;
  EXPECT_EQ(hand_on_reason(t), "its battery is low");
  t.thermal = Thermal::Serious;
  EXPECT_EQ(hand_on_reason(t), "it runs hot");
  t.memory_offered_bytes = 0;
  EXPECT_EQ(hand_on_reason(t), "its owner paused it or its hours ended");

  const std::uint64_t G = 1'000'000'000;
  EXPECT_EQ(memory_claim(8 * G, 2 * G, 10 * G, std::nullopt), 8 * G);
  // The last argument switches the claim at 0.1: there it drops from 8 G to 2 G, while 0.09 gives
  // the same 8 G as no value.
  EXPECT_EQ(memory_claim(8 * G, 2 * G, 10 * G, 0.1f), 2 * G);
  EXPECT_EQ(memory_claim(8 * G, 2 * G, 10 * G, 0.09f), 8 * G);
  // Adding these two counts in 64 bits would wrap to UINT64_MAX - 1; the claim must stay at the
  // top.
  EXPECT_EQ(memory_claim(UINT64_MAX, UINT64_MAX, 5, std::nullopt), UINT64_MAX);

  json::Writer w;
  // Absent GPU readings are written as null rather than left out, so the set of keys stays the
  // same.
  w.value(host_sample_json(
      HostSample{5, 0.5f, 1, 2, 3, 4, std::nullopt, std::nullopt, std::nullopt, std::nullopt}));
  EXPECT_EQ(
      w.str(),
      R"({"at_ms":5,"cpu":0.5,"memory_used":1,"memory_total":2,"net_in":3,"net_out":4,"gpu":null,)"
      R"("gpu_memory_used":null,"gpu_memory_total":null,"gpu_hottest":null})");
  EXPECT_GT(compute_speed(std::chrono::milliseconds(5)), 0);
  EXPECT_GT(memory_speed(std::chrono::milliseconds(5)), 0);
}

// The device measurements' decisions: the owner's load, the thermal state, the stage loads and
// the GPU memory in use, on fixed readings; and the owner's load as this computer reads it.
#include <gtest/gtest.h>
#include <sched.h>

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <fstream>
#include <limits>
#include <sstream>
#include <string>
#include <thread>

#include "tavrin/platform/process.hpp"
#include "tavrin/platform/process_table.hpp"
#include "tavrin/platform/system_facts.hpp"
#include "tavrin/service/telemetry/machine.hpp"
#include "tavrin/service/telemetry/measurements.hpp"

using namespace tavrin;
using namespace tavrin::service::telemetry;

TEST(OwnerLoad, LeavesOutThisServiceAndItsChildren) {
  const std::uint32_t self = 100;
  // 4 processors at 75 %: this service (one core busy) and its engine (two cores) account for
  // 3 of the 4 cores, so the owner uses nothing; an unrelated grandchild is the owner's.
  std::vector<ProcessCpu> table = {{1, 0, 0}, {self, 1, 100}, {200, self, 200}, {300, 200, 0}};
  EXPECT_FLOAT_EQ(measure_owner_load(75, table, self, 4), 0.0f);
  table[3].percent = 50;  // 0.875 - 0.75 of the whole, seen through the global usage
  EXPECT_FLOAT_EQ(measure_owner_load(87.5, table, self, 4), 0.125f);
  // Only this service and its engine at full speed: below zero is clamped.
  EXPECT_FLOAT_EQ(measure_owner_load(50, {{1, 0, 0}, {self, 1, 100}, {200, self, 300}}, self, 4),
                  0.0f);
  // A table that was not read (this process is not in it) tells nothing.
  EXPECT_FLOAT_EQ(measure_owner_load(90, {}, self, 4), 0.0f);
  EXPECT_FLOAT_EQ(measure_owner_load(90, {{1, 0, 0}, {2, 1, 0}, {3, 1, 0}}, self, 4), 0.0f);
  // In a PID namespace the table lists this service alone (as process 1) or with its engine; the
  // rest of the computer's usage is the owner's.
  EXPECT_FLOAT_EQ(measure_owner_load(90, {{1, 0, 100}}, 1, 4), 0.65f);
  EXPECT_FLOAT_EQ(measure_owner_load(90, {{1, 0, 40}, {7, 1, 100, "tavrin-engine"}}, 1, 4), 0.55f);
  // No processors reported counts as one; above 1 is clamped.
  EXPECT_FLOAT_EQ(measure_owner_load(150, table, self, 0), 0.0f);
  EXPECT_FLOAT_EQ(measure_owner_load(150, {{1, 0, 0}, {2, 1, 0}, {self, 1, 0}}, self, 8), 1.0f);
}

TEST(OwnerLoad, LeavesOutTheOtherMembersOfThisComputerAndTheirEngines) {
  const std::uint32_t self = 100;
  // 8 processors at 50 %: another member (half a core), its engine (two cores) and the solver it
  // started (half a core) with a child of its own (a core), and an engine of a build named after
  // its flavour (cut short as the system lists names): all the system's own work.
  std::vector<ProcessCpu> table = {{1, 0, 0, "init"},
                                   {self, 1, 0, "tavrin-node"},
                                   {400, 1, 50, "tavrin-node"},
                                   {401, 400, 200, "tavrin-engine"},
                                   {402, 400, 50, "tavrin-solver"},
                                   {403, 402, 100, "helper"},
                                   {500, 1, 0, "tavrin-engine-a"}};
  EXPECT_FLOAT_EQ(measure_owner_load(50, table, self, 8), 0.0f);
  // The owner's editor and its compiler, beside them.
  table.push_back({600, 1, 100, "editor"});
  table.push_back({601, 600, 100, "cc"});
  EXPECT_FLOAT_EQ(measure_owner_load(75, table, self, 8), 0.25f);
  // A program whose name only holds the word is the owner's.
  table.push_back({700, 1, 200, "my-tavrin-node"});
  EXPECT_FLOAT_EQ(measure_owner_load(100, table, self, 8), 0.5f);
  // Held to two processors, busy with the owner's work, beside a member held to others (none of
  // its processors is this one's) and its engine on half of this one's and as many others.
  const std::vector<ProcessCpu> apart = {{1, 0, 0, "init"},
                                         {self, 1, 0, "tavrin-node"},
                                         {400, 1, 300, "tavrin-node", 0.0},
                                         {401, 400, 200, "tavrin-engine", 0.5},
                                         {600, 1, 150, "cc"}};
  EXPECT_FLOAT_EQ(measure_owner_load(100, apart, self, 2), 0.5f);
}

// A service held to some of the computer's processors (taskset, a cpuset) shares only those with
// its owner: a program of the owner's that keeps one of them busy is a whole load there, however
// many other processors the computer has and however busy they are.
namespace {

// The owner's loop: the first child of the shell `shell`, waited for until it shows (0: none).
std::uint32_t loop_of(std::uint32_t shell) {
  for (int i = 0; i < 200; ++i) {
    std::ifstream children("/proc/" + std::to_string(shell) + "/task/" + std::to_string(shell) +
                           "/children");
    std::uint32_t pid = 0;
    if (children >> pid && pid != 0) return pid;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return 0;
}

// The processor time of process `pid` in clock ticks (0 when it cannot be read).
long long ticks_of(std::uint32_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  std::getline(in, line);
  const auto close = line.rfind(')');
  if (close == std::string::npos) return 0;
  std::istringstream rest(line.substr(close + 2));
  std::string field;
  long long utime = 0, stime = 0;
  for (int i = 3; i <= 15 && rest >> field; ++i) {
    if (i == 14) utime = std::stoll(field);
    if (i == 15) stime = std::stoll(field);
  }
  return utime + stime;
}

}  // namespace

TEST(OwnerLoad, IsReadOverTheProcessorsThisServiceMayRunOn) {
  const auto usable = platform::usable_processors();
  ASSERT_FALSE(usable.empty());
  cpu_set_t all, one;
  ASSERT_EQ(::sched_getaffinity(0, sizeof all, &all), 0);
  CPU_ZERO(&one);
  CPU_SET(usable.back(), &one);
  ASSERT_EQ(::sched_setaffinity(0, sizeof one, &one), 0);
  // The owner's loop, a grandchild of this process (its children are the service's own work),
  // held to that processor.
  auto owner = platform::ChildProcess::spawn(
      "/usr/bin/taskset",
      {"-c", std::to_string(usable.back()), "/bin/sh", "-c", "(while :; do :; done) & wait"});
  ASSERT_TRUE(owner) << owner.error().message;
  // The loop's share of the processor over the reading: other members and engines that run there
  // meanwhile (tests beside this one) are this system's own work, left out of the owner's load, and
  // take their part of the processor from the loop.
  const auto loop = loop_of(static_cast<std::uint32_t>(owner->pid()));
  auto machine = this_machine();
  machine->refresh();
  (void)machine->owner_load();
  const auto begin = std::chrono::steady_clock::now();
  const auto ticks_before = ticks_of(loop);
  std::this_thread::sleep_for(std::chrono::seconds(1));
  machine->refresh();
  const float load = machine->owner_load();
  const double share =
      static_cast<double>(ticks_of(loop) - ticks_before) /
      static_cast<double>(::sysconf(_SC_CLK_TCK)) /
      std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count();
  ASSERT_EQ(::sched_setaffinity(0, sizeof all, &all), 0);
  platform::kill_process_tree(static_cast<std::uint32_t>(owner->pid()));
  (void)owner->wait_or_kill(5);
  ASSERT_GT(loop, 0u) << "the owner's loop was not found";
  EXPECT_GE(load, std::min(share, 1.0) - 0.1) << "the loop had " << share << " of its processor";
}

TEST(ThermalState, HottestSensorAgainstItsCriticalPoint) {
  using S = platform::TemperatureSensor;
  const float nan = std::numeric_limits<float>::quiet_NaN();
  struct Case {
    std::vector<S> sensors;
    v1::ThermalState want;
  };
  const std::vector<Case> cases = {
      {{{"a", 96, std::nullopt}}, v1::THERMAL_STATE_CRITICAL},
      {{{"a", 85, std::nullopt}}, v1::THERMAL_STATE_SERIOUS},
      {{{"a", 70, std::nullopt}}, v1::THERMAL_STATE_FAIR},
      {{{"a", 69.9f, std::nullopt}}, v1::THERMAL_STATE_NOMINAL},
      {{{"a", 96, 40.0f}}, v1::THERMAL_STATE_CRITICAL},  // 40 °C or less is not believed
      {{{"a", 76, 80.0f}}, v1::THERMAL_STATE_CRITICAL},  // its own point, 80 − 5
      {{{"a", 76, nan}}, v1::THERMAL_STATE_FAIR},        // a non-finite point reads as 100
      {{{"a", 0, std::nullopt}}, v1::THERMAL_STATE_UNSPECIFIED},
      {{{"a", nan, std::nullopt}, {"b", -5, std::nullopt}}, v1::THERMAL_STATE_UNSPECIFIED},
      {{}, v1::THERMAL_STATE_UNSPECIFIED},
      {{{"a", nan, std::nullopt}, {"b", 50, std::nullopt}, {"c", 90, std::nullopt}},
       v1::THERMAL_STATE_SERIOUS},
      // Equally hot: the later one's critical point counts.
      {{{"a", 80, 120.0f}, {"b", 80, 84.0f}}, v1::THERMAL_STATE_CRITICAL},
      {{{"a", 80, 84.0f}, {"b", 80, 105.0f}}, v1::THERMAL_STATE_FAIR},
  };
  for (std::size_t i = 0; i < cases.size(); ++i)
    EXPECT_EQ(thermal_state(cases[i].sensors), cases[i].want) << "case " << i;
}

TEST(StageLoads, FollowDecodeStepsAndBusyShare) {
  using namespace std::chrono;
  StageLoadRecord record;
  const auto t0 = steady_clock::time_point{} + hours(1);
  // The first reading only stores the counters.
  auto r = record.update({1000, 5'000'000, 0, 0}, t0);
  EXPECT_FLOAT_EQ(r.ms_per_token, 0);
  EXPECT_FLOAT_EQ(r.busy, 0);
  // Whole batches give one first value: 100 tokens in 2 s of compute over 4 s.
  r = record.update({1100, 7'000'000, 0, 0}, t0 + seconds(4));
  EXPECT_FLOAT_EQ(r.ms_per_token, 20);
  EXPECT_FLOAT_EQ(r.busy, 0.5f);
  // Later batches do not move it.
  r = record.update({1200, 9'000'000, 0, 0}, t0 + seconds(5));
  EXPECT_FLOAT_EQ(r.ms_per_token, 20);
  EXPECT_FLOAT_EQ(r.busy, 1.0f);  // more compute than time (several engines) is capped
  // Decode steps: 10 runs of 25,000 µs give 25 ms; with 20 before, 0.2 × 25 + 0.8 × 20 = 21.
  r = record.update({1210, 9'250'000, 10, 250'000}, t0 + seconds(6));
  EXPECT_FLOAT_EQ(r.ms_per_token, 21);
  // A second with no work: busy 0, the average stays.
  r = record.update({1210, 9'250'000, 10, 250'000}, t0 + seconds(7));
  EXPECT_FLOAT_EQ(r.ms_per_token, 21);
  EXPECT_FLOAT_EQ(r.busy, 0);
  // The same moment twice does not divide by zero.
  r = record.update({1211, 9'251'000, 10, 250'000}, t0 + seconds(7));
  EXPECT_FLOAT_EQ(r.busy, 1.0f);

  StageLoadRecord decode_first;
  decode_first.update({}, t0);
  EXPECT_FLOAT_EQ(decode_first.update({10, 300'000, 10, 300'000}, t0 + seconds(1)).ms_per_token,
                  30);
  EXPECT_FLOAT_EQ(decode_first.update({20, 550'000, 20, 550'000}, t0 + seconds(2)).ms_per_token,
                  29);

  std::vector<v1::StageLoad> stages(2);
  stages[0].gpu_layers_planned = 12;
  stages[1].gpu_layers_planned = 8;
  stages[1].gpu_layers_loaded = 3;
  auto applied = apply_stage_loads(stages, {21, 0.5f}, 11u);
  EXPECT_FLOAT_EQ(applied[1].ms_per_token, 21);
  EXPECT_FLOAT_EQ(applied[1].busy_fraction, 0.5f);
  EXPECT_EQ(applied[0].gpu_layers_loaded, 11u);
  EXPECT_EQ(applied[1].gpu_layers_loaded, 3u);  // only the first gets the engine's count
  EXPECT_EQ(apply_stage_loads(stages, {}, std::nullopt)[0].gpu_layers_loaded, 0u);
  stages[0].gpu_layers_planned = 0;
  EXPECT_EQ(apply_stage_loads(stages, {}, 11u)[0].gpu_layers_loaded, 0u);
  EXPECT_TRUE(apply_stage_loads({}, {21, 0.5f}, 11u).empty());
}

TEST(GpuMemory, PerProcessCounters) {
  constexpr std::uint64_t mib = 1 << 20;
  const auto usage = per_process_gpu_memory({
      {"pid_4242_luid_0x0_0x1_phys_0", 100 * mib},
      {"pid_4242_luid_0x0_0x1_phys_1", 50 * mib},
      {"pid_+77_luid_0x0_0x1_phys_0", 200 * mib},
      {"pid__luid_0x0_0x1_phys_0", 300 * mib},    // no id
      {"pid_x1_luid_0x0_0x1_phys_0", 300 * mib},  // not a number
      {"luid_0x0_0x1_phys_0", 400 * mib},         // not a process
      {"pid_99999999999_luid", 500 * mib},        // beyond 32 bits
      {"pid_5", 1 * mib},
  });
  ASSERT_EQ(usage.size(), 3u);
  EXPECT_EQ(usage[0], std::make_pair(77u, 200 * mib));
  EXPECT_EQ(usage[1], std::make_pair(4242u, 150 * mib));
  EXPECT_EQ(usage[2], std::make_pair(5u, 1 * mib));
}

TEST(GpuMemory, OursAndTheLargestOthers) {
  constexpr std::uint64_t mib = 1 << 20;
  const std::uint32_t self = 10;
  const std::vector<ProcessName> processes = {
      {self, 1, "tavrin-node"},
      {11, self, "tavrin-engine"},
      {12, 11, "helper"},
      {20, 1, "game.exe"},
      {21, 1, "browser"},
      {22, 1, "editor.exe.exe"},
      {23, 1, "a"},
      {24, 1, "b"},
      {25, 1, "small"},
  };
  const std::vector<std::pair<std::uint32_t, std::uint64_t>> per_process = {
      {11, 6000 * mib}, {20, 900 * mib}, {21, 800 * mib}, {12, 700 * mib}, {999, 600 * mib},
      {22, 500 * mib},  {23, 70 * mib},  {24, 70 * mib},  {self, 5 * mib}, {25, 63 * mib},
  };
  auto use = gpu_use_of(8192 * mib, 7000 * mib, per_process, processes, self);
  ASSERT_TRUE(use);
  EXPECT_EQ(use->total_bytes, 8192 * mib);
  EXPECT_EQ(use->in_use_bytes, 7000 * mib);
  EXPECT_EQ(use->ours_bytes,
            6005 * mib);  // the engine (a child) and this process; not the grandchild
  ASSERT_EQ(use->others.size(), 5u);
  EXPECT_EQ(use->others[0].name, "game");
  EXPECT_EQ(use->others[1].name, "browser");
  EXPECT_EQ(use->others[2].name, "helper");  // the grandchild is somebody else's
  EXPECT_EQ(use->others[3].name, "pid 999");
  EXPECT_EQ(use->others[4].name, "editor.exe");
  EXPECT_EQ(use->others[4].bytes, 500 * mib);

  EXPECT_FALSE(gpu_use_of(0, 7000 * mib, per_process, processes, self));  // no GPU found
  EXPECT_FALSE(gpu_use_of(8192 * mib, std::nullopt, per_process, processes, self));
  // This computer has no GPU counters: nothing, never a made-up figure.
  EXPECT_FALSE(measure_gpu_memory(8192 * mib, processes));
}

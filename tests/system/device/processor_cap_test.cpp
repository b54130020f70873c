// An engine that spins on every processor, started and limited as the node starts its engines,
// uses no more than the processors' time that the owner offers: through `limit_engine` (a control
// group where the system gives one, else the affinity), and through the affinity alone. The time
// is read from the kernel's counters of the process.
#include <gtest/gtest.h>

#include <sched.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <sstream>
#include <string>
#include <thread>

#include "tavrin/engine_host/transport.hpp"
#include "tavrin/platform/processor_cap.hpp"

namespace tavrin {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// User and system time of the whole process so far, in seconds (/proc/<pid>/stat).
double processor_seconds(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const auto close = text.rfind(')');
  if (close == std::string::npos) return -1;
  std::istringstream fields(text.substr(close + 2));
  std::string skip;
  for (int i = 3; i < 14; ++i) fields >> skip;  // from the state to the major faults
  unsigned long long user = 0, system = 0;
  fields >> user >> system;
  return static_cast<double>(user + system) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

// The processors' time the process uses over `span`, in processors.
double processors_used(pid_t pid, std::chrono::milliseconds span) {
  const double before = processor_seconds(pid);
  const auto from = std::chrono::steady_clock::now();
  std::this_thread::sleep_for(span);
  const double after = processor_seconds(pid);
  const std::chrono::duration<double> took = std::chrono::steady_clock::now() - from;
  return (after - before) / took.count();
}

struct Offer {
  unsigned cores = std::max(1u, std::thread::hardware_concurrency());
  // Two processors where there are four or more, else one: always less than the machine.
  unsigned processors = cores >= 4 ? 2 : 1;
  double share() const { return static_cast<double>(processors) / cores; }
  // Generous: the cap's accounting period and the reading's ticks both round.
  double most() const { return processors * 1.25 + 0.25; }
};

engine_host::EngineHandle start_spinner() {
  auto handle = engine_host::start_engine(TAVRIN_SPINNER, 1 << 16);
  if (!handle) ADD_FAILURE() << "the spinner did not start: " << handle.error().display();
  return handle ? std::move(*handle) : engine_host::EngineHandle();
}

// The threads of the process (/proc/<pid>/task).
long threads_of(pid_t pid) {
  std::error_code error;
  const fs::directory_iterator tasks("/proc/" + std::to_string(pid) + "/task", error);
  return error ? 0 : std::distance(tasks, fs::directory_iterator());
}

// What the spinner takes while it spins freely, so that a cap that holds nothing is seen as one
// where the machine has the processors to show it. On a machine that other work keeps busy it may
// take less than a processor: it spins on a thread for each processor all the same.
double spinning_freely(pid_t pid) {
  const double free = processors_used(pid, 1000ms);
  EXPECT_GE(threads_of(pid), std::min<long>(2, std::thread::hardware_concurrency()))
      << "the spinner is not spinning on several processors";
  return free;
}

// Held to the offer; and visibly held, where it took more than the offer freely (a busy machine
// may give it no more than the offer anyway).
void expect_held(pid_t pid, const Offer& offer, double free) {
  processors_used(pid, 300ms);  // the cap takes hold within a period
  const double used = processors_used(pid, 2500ms);
  std::cout << "the spinner took " << free << " processors freely and " << used << " when held to "
            << offer.processors << " of " << offer.cores << "\n";
  EXPECT_LE(used, offer.most());
  // Held, it runs on as many processors as it is offered where the machine has them to give; on a
  // machine that other work keeps busy, as the same number of its free threads did.
  const auto threads = static_cast<double>(std::max(1L, threads_of(pid)));
  const double fair = std::min(offer.processors * 1.0, free * offer.processors / threads);
  EXPECT_GT(used, fair * 0.3) << "the engine hardly ran at all";
  if (free > offer.processors * 1.5) EXPECT_LT(used, free * 0.8);
}

TEST(ProcessorCap, LimitEngineHoldsASpinningEngineToTheOffer) {
  const Offer offer;
  auto engine = start_spinner();
  ASSERT_GT(engine.process().pid(), 0);
  const pid_t pid = engine.process().pid();
  const double free = spinning_freely(pid);

  auto limited = engine_host::limit_engine(engine, 0, offer.share());
  ASSERT_TRUE(limited) << limited.error().display();
  const auto& cap = engine.processor_cap();
  ASSERT_NE(cap.kind(), platform::ProcessorCap::Kind::None);
  std::cout << "held by " << cap.description() << "\n";
  expect_held(pid, offer, free);

  const fs::path group = cap.group();
  fs::path left;  // the group of an engine whose node was killed before it could remove it
  if (cap.kind() == platform::ProcessorCap::Kind::ControlGroup) {
    EXPECT_TRUE(fs::is_directory(group)) << group;
    EXPECT_NE(std::ifstream(group / "cgroup.procs").peek(), EOF) << "the group holds nothing";
    const pid_t gone = ::fork();
    if (gone == 0) ::_exit(0);
    ::waitpid(gone, nullptr, 0);
    left = group.parent_path() / ("tavrin-engine-" + std::to_string(gone));
    ASSERT_TRUE(fs::create_directory(left)) << left;
  }
  ASSERT_TRUE(engine_host::shutdown(std::move(engine)));
  if (!group.empty()) EXPECT_FALSE(fs::exists(group)) << "the engine's group outlived it";
  if (!left.empty()) EXPECT_FALSE(fs::exists(left)) << "a group left by a killed node stays";
}

TEST(ProcessorCap, AffinityAloneHoldsASpinningEngineToTheOffer) {
  const Offer offer;
  auto engine = start_spinner();
  ASSERT_GT(engine.process().pid(), 0);
  const pid_t pid = engine.process().pid();
  const double free = spinning_freely(pid);

  // The count as the ring gives it: a share of the machine in single precision, times its cores.
  const double processors =
      static_cast<double>(static_cast<float>(offer.processors) / static_cast<float>(offer.cores)) *
      offer.cores;
  auto cap = platform::cap_by_affinity(pid, processors);
  ASSERT_TRUE(cap) << cap.error().message;
  EXPECT_EQ(cap->kind(), platform::ProcessorCap::Kind::Affinity);
  std::cout << "held by " << cap->description() << "\n";
  cpu_set_t tied;
  CPU_ZERO(&tied);
  ASSERT_EQ(::sched_getaffinity(pid, sizeof tied, &tied), 0);
  EXPECT_EQ(CPU_COUNT(&tied), static_cast<int>(offer.processors));
  expect_held(pid, offer, free);
  ASSERT_TRUE(engine_host::shutdown(std::move(engine)));

  EXPECT_FALSE(platform::cap_by_affinity(pid, 1)) << "a process that has gone";
}

}  // namespace
}  // namespace tavrin

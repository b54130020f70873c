// This computer as the telemetry publisher reads it: the processors' time counters and the process
// table, each kept from the previous reading so that usage is measured over the interval between
// two ticks, and the memory, sensors, power, disks and GPU counters read fresh.
#include "tavrin/service/telemetry/machine.hpp"

#include <algorithm>
#include <chrono>
#include <exception>
#include <map>

#include <boost/asio/error.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

#include "tavrin/device/budget.hpp"
#include "tavrin/platform/process_table.hpp"
#include "tavrin/platform/sensors.hpp"
#include "tavrin/platform/system_facts.hpp"
#include "tavrin/platform/system_load.hpp"
#include "tavrin/platform/this_process.hpp"
#include "tavrin/service/telemetry/measurements.hpp"

namespace tavrin::service::telemetry {
namespace {

using Clock = std::chrono::steady_clock;

class ThisMachine final : public Machine {
 public:
  ThisMachine() : self_(platform::this_process_id()) {}

  void refresh() override {
    // The first readings are the baselines that the first tick measures against; they are taken
    // where the readings are, not where the handle is made.
    if (!started_) {
      started_ = true;
      cpu_before_ = platform::read_cpu_times();
      usable_before_ = platform::read_usable_cpu_times();
      read_processes();
    }
    auto now = platform::read_cpu_times();
    cpu_percent_ = now && cpu_before_ ? platform::cpu_usage_percent(*cpu_before_, *now) : 0;
    if (now) cpu_before_ = now;
    // The owner shares with this service only the processors it may run on: its load is read over
    // those. A set that changed between the readings gives no usage for that interval.
    auto usable = platform::read_usable_cpu_times();
    usable_percent_ = usable && usable_before_ && usable->processors == usable_before_->processors
                          ? platform::cpu_usage_percent(usable_before_->times, usable->times)
                          : 0;
    if (usable) usable_before_ = std::move(usable);
    total_ = platform::memory_total_bytes();
    available_ = platform::memory_available_bytes();
  }
  double cpu_percent() const override { return cpu_percent_; }
  std::uint64_t memory_total() const override { return total_; }
  std::uint64_t memory_available() const override { return available_; }

  float owner_load() override {
    const auto usage = read_processes();
    const std::uint64_t processors = usable_before_ ? usable_before_->count : 1;
    return measure_owner_load(usable_percent_, usage, self_, processors);
  }

  v1::ThermalState thermal() override {
    return thermal_state(platform::read_temperature_sensors());
  }
  std::optional<v1::PowerState> power() override { return power_state(); }

  std::uint64_t under_pressure(std::uint64_t offered) override {
    device::MemorySnapshot snapshot;
    for (const auto& p : table_) snapshot.processes.push_back({p.pid, p.parent, p.resident_bytes});
    snapshot.available_bytes = available_;
    snapshot.own_pid = self_;
    snapshot.pressure_text = platform::memory_pressure_text();
    return device::memory_under_pressure(offered, snapshot);
  }

  std::uint64_t free_disk(const std::filesystem::path& folder) override {
    return free_disk_bytes(folder);
  }

  std::optional<v1::GpuUse> gpu(std::uint64_t total) override {
    std::vector<ProcessName> names;
    for (const auto& p : table_) names.push_back({p.pid, p.parent, p.name});
    return measure_gpu_memory(total, names);
  }

 private:
  // Reads the process table again; each process's usage is its processor time since the previous
  // reading over the time passed, in percent of one core (0 for a process not seen before).
  std::vector<ProcessCpu> read_processes() {
    const auto now = Clock::now();
    table_ = platform::process_table();
    const double elapsed_ns = static_cast<double>(
        std::chrono::duration_cast<std::chrono::nanoseconds>(now - read_at_).count());
    std::map<std::uint32_t, std::chrono::nanoseconds> times;
    std::vector<ProcessCpu> usage;
    usage.reserve(table_.size());
    const bool held = held_to_some();
    for (const auto& p : table_) {
      double percent = 0;
      auto before = cpu_times_.find(p.pid);
      if (before != cpu_times_.end() && p.cpu_time >= before->second && elapsed_ns > 0)
        percent = static_cast<double>((p.cpu_time - before->second).count()) / elapsed_ns * 100.0;
      // Only a process that used the processors has a share worth asking the system for.
      const double share = held && percent > 0 ? share_of_processors(p.pid) : 1;
      usage.push_back({p.pid, p.parent, percent, p.name, share});
      times.emplace(p.pid, p.cpu_time);
    }
    cpu_times_ = std::move(times);  // ended processes leave the table
    read_at_ = now;
    return usage;
  }

  // Whether this service may run on only some of the computer's processors.
  bool held_to_some() const {
    return usable_before_ && !usable_before_->processors.empty() &&
           usable_before_->count < platform::logical_processors();
  }

  // The share of a process's processors that are among this service's, while this service is held
  // to some: a process held to others (a member of this computer held elsewhere) does its work
  // there.
  double share_of_processors(std::uint32_t pid) const {
    const auto& ours = usable_before_->processors;
    const auto theirs = platform::usable_processors_of(pid);
    if (theirs.empty()) return 1;
    std::size_t shared = 0;
    for (unsigned cpu : theirs)
      if (std::binary_search(ours.begin(), ours.end(), cpu)) ++shared;
    return static_cast<double>(shared) / static_cast<double>(theirs.size());
  }

  std::uint32_t self_;
  bool started_ = false;
  std::optional<platform::CpuTimes> cpu_before_;
  double cpu_percent_ = 0;
  std::optional<platform::UsableCpuTimes> usable_before_;
  double usable_percent_ = 0;  // of the processors this service may run on
  std::uint64_t total_ = 0;
  std::uint64_t available_ = 0;
  std::vector<platform::ProcessEntry> table_;
  std::map<std::uint32_t, std::chrono::nanoseconds> cpu_times_;
  Clock::time_point read_at_{};
};

}  // namespace

std::unique_ptr<Machine> this_machine() { return std::make_unique<ThisMachine>(); }

boost::asio::awaitable<void> ReadingThread::run(std::function<void()> read) {
  namespace asio = boost::asio;
  // The reading's end, told on the caller's executor; shared with the reading, which may outlast
  // a caller that stopped waiting.
  struct Ended {
    explicit Ended(const asio::any_io_executor& home)
        : timer(home, std::chrono::steady_clock::time_point::max()) {}
    asio::steady_timer timer;
    bool done = false;
    std::exception_ptr error;
  };
  const auto home = co_await asio::this_coro::executor;
  auto ended = std::make_shared<Ended>(home);
  asio::post(pool_, [ended, home, read = std::move(read)] {
    std::exception_ptr error;
    try {
      read();
    } catch (...) {
      error = std::current_exception();
    }
    asio::post(home, [ended, error] {
      ended->done = true;
      ended->error = error;
      ended->timer.cancel();
    });
  });
  boost::system::error_code ec;
  co_await ended->timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
  if (!ended->done) throw boost::system::system_error(asio::error::operation_aborted);
  if (ended->error) std::rethrow_exception(ended->error);
}

}  // namespace tavrin::service::telemetry

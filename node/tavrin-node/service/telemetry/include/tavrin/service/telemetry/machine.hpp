#pragma once
// What the telemetry publisher reads of the computer, as one handle that lives as long as the
// task: the system's figures are refreshed in place on each tick. Tests give a handle of fixed
// figures.
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>

#include <functional>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/thread_pool.hpp>

#include "tavrin/v1/device.hpp"
#include "tavrin/v1/telemetry.hpp"

namespace tavrin::service::telemetry {

class Machine {
 public:
  virtual ~Machine() = default;
  // Refreshes the global CPU usage and the memory figures.
  virtual void refresh() = 0;
  virtual double cpu_percent() const = 0;  // of the whole computer, 0 to 100
  virtual std::uint64_t memory_total() const = 0;
  virtual std::uint64_t memory_available() const = 0;
  // The owner's load (0 to 1): refreshes the process table.
  virtual float owner_load() = 0;
  virtual v1::ThermalState thermal() = 0;
  virtual std::optional<v1::PowerState> power() = 0;
  // The memory offered once the computer's own use is taken into account.
  virtual std::uint64_t under_pressure(std::uint64_t offered) = 0;
  virtual std::uint64_t free_disk(const std::filesystem::path& folder) = 0;
  // The GPU memory in use, given the largest GPU memory found (0: no GPU).
  virtual std::optional<v1::GpuUse> gpu(std::uint64_t total) = 0;
};

// This computer, read through the platform layer. Its first refresh takes the baselines.
std::unique_ptr<Machine> this_machine();

// A thread of its owner's for reading the computer (the process table, sensors, disks and GPU
// counters), so that a slow file system holds no executor that runs the service's work. Its end
// waits for a reading under way.
class ReadingThread {
 public:
  // Runs `read` on the thread, one reading at a time; the caller resumes on its own executor
  // when it ended, with what it threw. A caller cancelled meanwhile stops waiting (it is told
  // `operation_aborted`) and the reading ends on its own: `read` keeps what it writes to alive.
  boost::asio::awaitable<void> run(std::function<void()> read);

 private:
  boost::asio::thread_pool pool_{1};
};

}  // namespace tavrin::service::telemetry

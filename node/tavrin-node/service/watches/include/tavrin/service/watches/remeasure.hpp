#pragma once
// Keeping this device's description true after the start: the GPU re-detection looks every 10
// minutes for a GPU that became usable since the start (a driver installed later) and, once it
// finds one, measures the device again and stops; the re-measurement measures the device again
// whenever the cluster asks every device to (a later replicated `measure_since_ms`). Both leave
// the new description in `remeasured` for the telemetry publisher.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <ctime>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "tavrin/v1/device.hpp"
#include "tavrin/v1/plan.hpp"
#include "tavrin/v1/telemetry.hpp"

#include "tavrin/service/core/log_access.hpp"
#include "tavrin/service/core/output.hpp"
#include "tavrin/service/core/plan_board.hpp"
#include "tavrin/service/status/named.hpp"
#include "tavrin/service/status/views.hpp"
#include "tavrin/types/node_id.hpp"

namespace tavrin::service::watches {

// What a measurement runs; each may block and runs on the blocking pool.
struct Measurers {
  // Memory bytes per second and floating-point operations per second on that many threads.
  std::function<std::pair<double, double>(std::uint32_t threads)> processor;
  // Keeps a processor measurement in the data folder for the next start, with the processor model
  // and threads it was made on. Empty: nothing is kept.
  std::function<void(const std::filesystem::path& data, const std::string& cpu_model,
                     std::uint32_t threads, std::pair<double, double> processor)>
      keep;
  // Bytes per second read from the disk that holds the folder; 0 when it fails.
  std::function<double(const std::filesystem::path& folder)> disk;
  // The local time now.
  std::function<std::tm()> local_now;
};
// The start-up's own measurements, keeping the processor's for the next start, and the system's
// local time.
Measurers default_measurers();

// Measures the description again as the start-up does: the processor on the offered threads, the
// disk of the data folder, then the offered GPUs and one processor entry at the local time. A
// measurement that fails gives zeros; this never fails.
boost::asio::awaitable<v1::DeviceInfo> measure_device(v1::DeviceInfo description,
                                                      std::optional<v1::Budget> budget,
                                                      std::filesystem::path data,
                                                      boost::asio::any_io_executor blocking,
                                                      const Measurers& measurers);

using GpuList = status::Named<std::vector<v1::Accelerator>>;
using DescriptionSlot = status::Named<std::optional<v1::DeviceInfo>>;
using status::DeviceTable;

// What the figures of the two tasks are built with.
struct RemeasureHandles {
  NodeId self;
  v1::DeviceInfo unprofiled;     // the description as the start-up received it
  std::int64_t measured_ms = 0;  // the start-up's measurement (Unix ms)
  // Read for the description this device announced last; whoever builds the figures keeps the
  // table alive longer (none: no descriptions).
  const DeviceTable* devices = nullptr;
  status::Announce announce;  // wakes the publisher
};

// The figures the two tasks keep: the GPUs known now (those of the start until one is found or
// lost), the new description that the telemetry publisher has yet to announce, and when this
// device last measured itself. Built once at the start; the tasks and their readers take the
// handles.
class Remeasure {
 public:
  explicit Remeasure(RemeasureHandles handles);
  Remeasure(const Remeasure&) = delete;
  Remeasure& operator=(const Remeasure&) = delete;

  std::shared_ptr<GpuList> found_gpus() const { return found_gpus_; }
  std::shared_ptr<DescriptionSlot> remeasured() const { return remeasured_; }
  std::shared_ptr<std::atomic<std::int64_t>> measured_ms() const { return measured_ms_; }

  // Forgets the GPU named `name`: it leaves the GPUs known now, the device's next announcement
  // describes it without the GPU, and the engine build is chosen anew at its next start.
  void forget_gpu(const std::string& name);

 private:
  RemeasureHandles handles_;
  std::shared_ptr<GpuList> found_gpus_ = std::make_shared<GpuList>("found gpus");
  std::shared_ptr<DescriptionSlot> remeasured_ = std::make_shared<DescriptionSlot>("remeasured");
  std::shared_ptr<std::atomic<std::int64_t>> measured_ms_;
};

// What the two tasks read and change of the running service.
struct RemeasureParts {
  std::filesystem::path data;
  v1::DeviceInfo unprofiled;  // the description as the start-up received it
  std::shared_ptr<GpuList> found_gpus;
  std::shared_ptr<const status::Named<std::optional<v1::Budget>>> budget;
  // The new description, for the telemetry publisher to announce.
  std::shared_ptr<DescriptionSlot> remeasured;
  std::shared_ptr<std::atomic<std::int64_t>> measured_ms;  // the last measurement (Unix ms)
  std::shared_ptr<status::Named<std::optional<v1::LayerProbe>>> probe;
  core::PlanBoard board;
  core::LogAccess log;
  std::shared_ptr<status::Announce> announce;  // wakes the publisher
  core::Output output;                         // where the tasks' lines go (its error stream)
};

// A copy of the description as the start-up received it, with the GPUs known now.
v1::DeviceInfo device_with_found_gpus(const RemeasureParts& parts);

// What the two tasks need beyond the service; the defaults are the real ones.
struct RemeasureSetup {
  boost::asio::any_io_executor blocking;  // the pool for measurements and the GPU listing
  Measurers measurers = default_measurers();
  std::chrono::milliseconds gpu_period{std::chrono::minutes(10)};
  std::chrono::milliseconds remeasure_period{std::chrono::seconds(20)};
  // Whether the engine build chosen now is the GPU build (false while none is chosen).
  std::function<bool()> gpu_build_chosen;
  // Makes the engine choice again and, when it is the GPU build, lists the GPUs through it; none
  // otherwise or when the listing fails. Blocks. Empty: no GPU can be listed in this build.
  std::function<std::optional<std::vector<v1::Accelerator>>()> find_gpus;
  // When the cluster last asked every device to measure itself (Unix ms). Empty: the replicated
  // state on a device with the log, 0 on others.
  std::function<std::int64_t()> requested_since;
  // Starts the layer probe of the running model for the plan, not waiting for it. Empty: none.
  std::function<void(const v1::PlacementPlan&)> start_probe;
};

// The request time as the default reads it: `measure_since_ms` of the agreed state on a device
// with the log; 0 on the others (no person's record reaches this build).
std::int64_t cluster_measure_since(const core::LogAccess& log);

// One tick of the GPU re-detection; true when the task is done (the GPU build was already chosen,
// or a GPU was found and the device measured again).
boost::asio::awaitable<bool> gpu_redetection_tick(const RemeasureParts& parts,
                                                  const RemeasureSetup& setup);
// Ticks every `gpu_period`, the first at once, until a tick says it is done.
boost::asio::awaitable<void> gpu_redetection_task(RemeasureParts parts, RemeasureSetup setup);

// One tick of the re-measurement; true when it measured the device again.
boost::asio::awaitable<bool> remeasure_tick(const RemeasureParts& parts,
                                            const RemeasureSetup& setup);
// Ticks every `remeasure_period`, the first at once, for the life of the service.
boost::asio::awaitable<void> remeasure_task(RemeasureParts parts, RemeasureSetup setup);

}  // namespace tavrin::service::watches

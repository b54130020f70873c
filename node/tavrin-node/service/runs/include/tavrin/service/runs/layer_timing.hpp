#pragma once
// How long one layer of the running model takes on this device. A device that the plan leaves out
// times one layer from the middle of the model with an engine of its own, so that later plans can
// use it; the measurement stays in the run's probe, which the telemetry publisher reports.
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "tavrin/v1/plan.hpp"
#include "tavrin/v1/telemetry.hpp"

#include "tavrin/common/encoding.hpp"
#include "tavrin/common/error.hpp"
#include "tavrin/common/task_group.hpp"
#include "tavrin/service/core/device_facts.hpp"
#include "tavrin/service/core/output.hpp"
#include "tavrin/service/runs/model_files.hpp"
#include "tavrin/service/runs/part.hpp"
#include "tavrin/service/status/named.hpp"
#include "tavrin/store/model_store.hpp"
#include "tavrin/store/window.hpp"
#include "tavrin/types/layer_window.hpp"
#include "tavrin/types/node_id.hpp"

namespace tavrin::service::runs {

// The speed of one layer here: the time of one token, and what each further token of a batch adds.
struct LayerSpeed {
  double seconds_per_layer = 0;
  double seconds_per_extra_token = 0;
};

// The layer timing's own state: the probe that keeps the last measurement, which the telemetry
// publisher reports and a new measurement of the device clears, and the flag of a timing under way.
// Built once; each timing takes the handles.
using ProbeSlot = status::Named<std::optional<v1::LayerProbe>>;
class Probing {
 public:
  Probing() = default;
  Probing(const Probing&) = delete;
  Probing& operator=(const Probing&) = delete;

  std::shared_ptr<ProbeSlot> probe() const { return probe_; }
  std::shared_ptr<std::atomic<bool>> running() const { return running_; }

 private:
  std::shared_ptr<ProbeSlot> probe_ = std::make_shared<ProbeSlot>("probe");
  std::shared_ptr<std::atomic<bool>> running_ = std::make_shared<std::atomic<bool>>(false);
};

// What timing a layer works with: the probe that keeps the measurement and the flag of a timing
// under way, the model store, the device's budget (the engine's threads), the output sink, and the
// file that holds the timed window, fetched from a member where the store lacks it and checked
// against the model's hash (the fetches' concern, as for the plan follower's parts).
struct LayerTiming {
  std::shared_ptr<ProbeSlot> probe;
  std::shared_ptr<std::atomic<bool>> probing;
  std::shared_ptr<store::ModelStore> models;  // none: this device has no model store
  core::DeviceFacts device;
  core::Output output;
  std::shared_ptr<ModelFiles> files;
};

// The window that is timed: [h, h+1) with h = (L - 1) / 2 for the largest layer end L among the
// plan's stages (h = 0 when L is 0); none when the plan names no model, has no stage or its
// model's hash is not 32 bytes.
std::optional<LayerWindow> timed_window(const v1::PlacementPlan& plan);

// "tavrin: one layer of the running model takes this device 12.5 ms\n".
std::string layer_time_line(double seconds_per_layer);

// Starts the engine program on the model file, loads the one layer `layer` on the processor and
// times it: four tokens of warm-up, 32 single tokens, then four batches of 8. The engine stops
// afterwards, also on a failure; one whose process ended fails with kind Unavailable. Blocks.
Result<LayerSpeed> probe_layer(const std::string& engine, const std::string& model,
                               std::uint32_t layer, std::uint32_t threads);

// The one-shot timing of a layer of the plan's model: one at a time (a second start while one runs
// ends at once), nothing again for a model whose measurement the probe holds. The window is made
// ready and checked before every start of the engine; an engine that ends before the timing is done
// is started again after the plan follower's waits, for as many tries. Its outcome goes to the
// output's error stream; a success replaces the probe. `blocking` runs the store's work and
// the engine (none: the ring's own pool).
boost::asio::awaitable<void> time_running_layer(LayerTiming timing, v1::PlacementPlan plan,
                                                boost::asio::any_io_executor blocking = {});

// Starts the timing as a task of `errands`, not waiting for it.
void start_layer_timing(TaskGroup& errands, LayerTiming timing, v1::PlacementPlan plan,
                        boost::asio::any_io_executor blocking = {});

}  // namespace tavrin::service::runs

#pragma once
// How long one layer of the running model takes on this device. A device that the plan leaves out
// times one layer from the middle of the model with an engine of its own, so that later plans can
// use it; the measurement stays in the service's probe, which the telemetry publisher reports.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "tavrin/v1/plan.hpp"

#include "tavrin/common/error.hpp"
#include "tavrin/service/runs/part.hpp"
#include "tavrin/types/layer_window.hpp"
#include "tavrin/types/node_id.hpp"

namespace tavrin::service::node {

class NodeService;

// The speed of one layer here: the time of one token, and what each further token of a batch adds.
struct LayerSpeed {
  double seconds_per_layer = 0;
  double seconds_per_extra_token = 0;
};

using runs::plan_names_node;

// The window that is timed: [h, h+1) with h = (L - 1) / 2 for the largest layer end L among the
// plan's stages (h = 0 when L is 0); none when the plan names no model, has no stage or its
// model's hash is not 32 bytes.
std::optional<LayerWindow> timed_window(const v1::PlacementPlan& plan);

// "tavrin: one layer of the running model takes this device 12.5 ms\n".
std::string layer_time_line(double seconds_per_layer);

// Starts the engine program on the model file, loads the one layer `layer` on the processor and
// times it: four tokens of warm-up, 32 single tokens, then four batches of 8. The engine stops
// afterwards, also on a failure. Blocks.
Result<LayerSpeed> probe_layer(const std::string& engine, const std::string& model,
                               std::uint32_t layer, std::uint32_t threads);

// The one-shot timing of a layer of the plan's model: one at a time (a second start while one runs
// ends at once), nothing again for a model whose measurement the probe holds. Its outcome is
// printed; a success replaces the probe. `blocking` runs the store's work and the engine (none:
// the ring's own pool).
boost::asio::awaitable<void> time_running_layer(std::shared_ptr<NodeService> service,
                                                v1::PlacementPlan plan,
                                                boost::asio::any_io_executor blocking = {});

// Starts the timing as a task of its own on the service's executor, not waiting for it.
void start_layer_timing(std::shared_ptr<NodeService> service, v1::PlacementPlan plan,
                        boost::asio::any_io_executor blocking = {});

}  // namespace tavrin::service::node

#pragma once
// This device's reading of a plan: its part (windows, neighbours, GPU), the words of the line that
// tells which part it runs, the size of the engine that runs the part, and the ring settings that
// start the engine and wire the part to its neighbours.
#include <cstdint>
#include <ctime>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tavrin/v1/device.hpp"
#include "tavrin/v1/plan.hpp"

#include "tavrin/common/error.hpp"
#include "tavrin/network/link.hpp"
#include "tavrin/network/relay.hpp"
#include "tavrin/ring/plan.hpp"
#include "tavrin/service/runs/run_state.hpp"
#include "tavrin/types/layer_window.hpp"
#include "tavrin/types/node_id.hpp"

namespace tavrin::service::runs {

// The context of a plan that names none.
inline constexpr std::uint32_t kDefaultContext = 4096;
// Memory an engine needs beyond its layers: 192 MiB.
inline constexpr std::uint64_t kEngineOverhead = 201'326'592;

// The node id of a plan entry: 32 bytes that are a valid public key.
std::optional<NodeId> plan_node_id(const v1::NodeId& node);

// The windows of stage `index`: on a plan without an edge device, a single stage runs the whole
// model with its output head (0..N+1) and the first stage adds the output head (N..N+1) to its own
// window; every other stage runs its own window.
std::vector<LayerWindow> stage_windows(const v1::PlacementPlan& plan, std::size_t index);

// This device's part of the plan: its first stage, else its first replica (of a window that some
// stage runs); none when the plan names it nowhere. A replica of a plan with one stage and no edge
// device runs as a head of its own.
std::optional<PlanPart> part_of_plan(const v1::PlacementPlan& plan, const NodeId& node);

// The nodes whose ring links the part accepts, in order, without itself and repeats.
std::vector<NodeId> accepted_peers(const PlanPart& part, const NodeId& self);

// "head", "replica" or "stage".
std::string_view role_word(const PlanPart& part);
// "[0..20, 40..41]".
std::string windows_text(const std::vector<LayerWindow>& windows);

// The engine's cache type of a plan's kv_cache text: "" and "f16" 0, "q8" and "q8_0" 1, "q4" and
// "q4_0" 2; none for any other text (the comparison is exact).
std::optional<std::uint8_t> kv_cache_type_code(std::string_view text);

// The threads of an engine: half the logical processors (rounded up, no more than the cores of
// the fastest class on a processor that mixes classes) without a budget; the budget's cores when
// set and not above the processors, else all of them.
std::uint32_t engine_thread_count(const std::optional<v1::Budget>& budget);
// The memory an engine may hold: what the budget offers now (half the memory without one; nothing
// while paused or outside its hours), plus 192 MiB, plus the largest GPU's memory when the part
// puts layers on a GPU; 0 when nothing is offered.
std::uint64_t engine_memory_allowance(const std::optional<v1::Budget>& budget, bool on_gpu,
                                      std::uint64_t total_memory, std::uint64_t largest_gpu_memory,
                                      const std::tm& local);
// The same with this computer's memory and local time.
std::uint64_t engine_memory_allowance(const std::optional<v1::Budget>& budget, bool on_gpu,
                                      std::uint64_t largest_gpu_memory);

// A node's ring address, or the failure that names why it has none.
using ResolvePeer = std::function<Result<network::PeerAddr>(const NodeId&)>;

// What the device adds to the plan and the part to start its engine.
struct EngineInputs {
  std::string model;   // the file the engine reads
  std::string engine;  // the engine program
  std::uint32_t threads = 0;
  std::uint64_t memory_allowance = 0;
  std::uint32_t gpu_layer_cap = UINT32_MAX;
  std::string gpu_name;  // the name of the part's GPU on this device (empty: by number)
  // The measured speeds of this device's processor and of the part's GPU (operations a second; 0
  // not measured).
  double processor_speed = 0;
  double gpu_speed = 0;
  std::vector<network::Relay> relays;
  std::shared_ptr<ring::WorkAccounting> work;
};

// The ring settings of the part: its windows, the plan's context, cache type and conversations,
// the GPU layers lowered to the cap, and its neighbours resolved. A part without a next node
// names this node itself. Fails when a neighbour cannot be resolved.
Result<ring::RingSettings> ring_settings(const v1::PlacementPlan& plan, const PlanPart& part,
                                         const NodeId& self, const EngineInputs& inputs,
                                         const ResolvePeer& resolve);

// Whether the plan names the node as the node of a stage or of a replica.
bool plan_names_node(const v1::PlacementPlan& plan, const NodeId& node);

}  // namespace tavrin::service::runs

#pragma once
// Before a node takes part in a ring: the ring's settings on this node, the start of its engine
// with the node's windows loaded (on a GPU when a plan asks for one), and on the head the check
// that its windows make a head.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "tavrin/common/error.hpp"
#include "tavrin/engine_host/operations.hpp"
#include "tavrin/network/endpoint.hpp"
#include "tavrin/network/link.hpp"
#include "tavrin/network/relay.hpp"
#include "tavrin/ring/context.hpp"
#include "tavrin/ring/work.hpp"
#include "tavrin/types/layer_window.hpp"

namespace tavrin::ring {

// The settings of one ring on this node.
struct RingSettings {
  std::string model;   // the GGUF file
  std::string engine;  // the engine program
  std::vector<LayerWindow> layers;
  std::uint32_t max_tokens = 4096;  // KV cache capacity in tokens of every window
  std::uint32_t chunk = 256;        // prompt tokens per prefill step
  std::uint32_t draft = 0;          // tokens guessed ahead
  std::uint32_t threads = 0;        // 0: the engine's default
  std::uint32_t kv = 0;             // KV cache type: 0 f16, 1 q8_0, 2 q4_0
  std::uint32_t backend = 0;        // Backend number asked for the windows; 0 any
  DType wire = DType::F16;          // element type of hidden frames between nodes
  // Conversations the ring holds at once: the head serves this many, each with max_tokens /
  // parallel tokens.
  std::uint32_t parallel = 1;
  // Each of those conversations in a cache of its own on every window, rather than all in one
  // cache that they share.
  bool own_caches = false;
  // The nodes a token passes through on its way round, as the plan placed them; 0 when the plan
  // does not say, and the head counts them from its own windows (which undercounts a ring whose
  // other nodes hold neighbouring windows: 0:5,16:17 looks like two stages on a ring of three).
  std::uint32_t stages = 0;
  std::optional<std::string> draft_model;
  // GPU plan.
  std::uint32_t gpu = 0;  // 1-based among this device's GPUs; 0 no plan
  std::uint32_t gpu_layers = 0;
  std::string gpu_name;
  std::uint64_t bytes_per_layer = 0;  // 0: derived from the model
  // The measured speeds of this device's processor and the plan's GPU (operations a second; 0
  // not measured), which set the time the engine's runs may take.
  double processor_speed = 0;
  double gpu_speed = 0;
  std::uint64_t memory_limit = 0;  // the owner's offer; 0 none
  bool check_all = false;
  std::shared_ptr<WorkAccounting> work;
  // Links.
  std::vector<NodeId> prev;
  network::PeerAddr next;
  std::optional<network::PeerAddr> next_replica;
  std::optional<network::PeerAddr> replica;
  std::vector<network::Relay> relay;
  bool mirror_only = false;
  bool waiting_standby = false;
  network::SocketAddr listen;
  std::filesystem::path key;
  std::optional<std::string> prompt;
  std::uint32_t generate = 64;
};

// The conversations that each window holds in caches of their own: the settings' parallel when
// they ask for caches of their own, else 0 (one cache that all share). A cache of its own attends
// over its conversation's cells alone, where one shared cache makes each step attend (masked) over
// everybody's; but the library then steps together only conversations of consecutive caches and
// as many tokens of each as the shortest has, so that the token steps that join a prompt's piece
// cost a step more.
std::uint32_t window_conversations(const RingSettings& s);

// "cpu", "cuda", ...; "unspecified" for 0 and numbers above 13.
std::string backend_name(std::int32_t backend);

// The shared region's size of one area: max(vocab * rows * 4, hidden * step * 4) + 64 KiB.
std::uint64_t engine_area_size(const RingSettings& settings, std::uint32_t engine_abi,
                               const engine_host::EngineModelInfo& model);
// The GPU layer counts tried in turn: m, then (with a plan) 3m/4, m/2, m/4 and 0, repeats
// collapsed.
std::vector<std::uint32_t> gpu_tries(std::uint32_t m, bool plan);
// The plan's GPU: the one that matched by name, else the number-th device that is not the
// processor.
std::optional<std::size_t> pick_gpu(std::optional<std::size_t> by_name,
                                    const std::vector<engine_host::EngineDevice>& devices,
                                    std::uint32_t number);

// The GPU layers of the plan that fit now: 9/10 of the device's free memory (its total when it
// reads 0, and no more than its total less what other programs hold) by the bytes of one layer.
std::uint32_t gpu_layers_that_fit(const engine_host::EngineDevice& device,
                                  std::optional<std::uint64_t> in_use,
                                  std::uint64_t bytes_per_layer, std::uint32_t planned);

// Starts one engine process with a region of two areas and holds it to the owner's offer (a
// failure to do so is printed, not returned).
engine_host::EngineResult<engine_host::EngineHandle> start_limited_engine(
    const RingSettings& settings, std::uint64_t area, double share);
// Starts the engine and loads this node's windows: blocks; run it on the blocking pool.
Result<RingContextPtr> start_ring_engine(const RingSettings& settings);

// The head's windows must hold layer 0 and the output head.
Result<void> check_head_windows(const std::vector<WindowSpec>& windows);

}  // namespace tavrin::ring

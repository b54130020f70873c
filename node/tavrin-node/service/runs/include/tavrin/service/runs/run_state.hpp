#pragma once
// What runs on this device for the plan it follows: its part of the plan, the engine that runs
// that part, the head of the ring when this device holds it, the channel that hands incoming ring
// links to the running session, the stage loads, the last plan fault and the fetch in progress.
// The run lock is held by the plan's application from the moment it starts until the part has
// settled, so a question that waits for it (at most 120 seconds) sees a settled state. An engine
// that stops while its part runs is started again under the same lock, as the same plan applied
// once more: the watches of the engines' ends, and the count of their tries, are kept here. A part
// handed on to another plan keeps the answers that run on it until they end (bounded): those
// drains are kept here too.
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "tavrin/v1/telemetry.hpp"

#include "tavrin/common/async_mutex.hpp"
#include "tavrin/common/channel.hpp"
#include "tavrin/common/encoding.hpp"
#include "tavrin/common/task_group.hpp"
#include "tavrin/network/endpoint.hpp"
#include "tavrin/ring/context.hpp"
#include "tavrin/ring/head.hpp"
#include "tavrin/ring/work.hpp"
#include "tavrin/service/runs/restart.hpp"
#include "tavrin/service/status/named.hpp"
#include "tavrin/types/layer_window.hpp"
#include "tavrin/types/node_id.hpp"

namespace tavrin::service::runs {

using status::Named;

// Ring links waiting for this device's session: room for 8.
inline constexpr std::size_t kTensorLinkRoom = 8;
// How long a question waits for the model's start on this device.
inline constexpr std::chrono::seconds kHeadWait{120};

// This device's part of a plan.
struct PlanPart {
  std::vector<LayerWindow> windows;    // the layer ranges it runs, in order
  std::optional<NodeId> prev;          // the node before it in the ring
  std::optional<NodeId> prev_replica;  // that node's replica
  std::optional<NodeId> next;          // the node after it
  std::optional<NodeId> next_replica;  // that node's replica
  std::optional<NodeId> replica;       // the replica of its own window
  std::optional<NodeId> mirrors;       // on a replica: the stage whose window it mirrors
  std::uint32_t gpu = 0;               // the GPU index the stage names
  std::uint32_t gpu_layers = 0;        // layers the plan puts on that GPU
  bool head = false;                   // the first stage of a plan that names no edge device
  bool is_replica = false;             // a replica, not a stage
  // What the part's ring runs with: the conversations it holds at once (the head serves that
  // many), the nodes a token passes on its way round, and whether a standby holds the copies it
  // receives until it needs them.
  std::uint32_t conversations = 1;
  std::uint32_t ring_nodes = 0;
  bool standby_waits = false;
  friend bool operator==(const PlanPart&, const PlanPart&) = default;
};

// What the engine of a part was started with; the engine is kept across plans only while this
// stays equal (the model path and the engine itself are not compared, and a cache type is
// compared by the engine's type it names).
struct EngineSetup {
  Bytes model_hash;
  std::vector<LayerWindow> windows;
  std::string kv_cache;
  std::uint64_t memory_allowance = 0;
  std::uint32_t gpu = 0;
  std::uint32_t gpu_layers = 0;
  std::uint32_t context = 0;  // 0: the engine's default
  std::uint32_t threads = 0;
  std::filesystem::path model_path;
  ring::RingContextPtr
      engine;  // the started engine with the part's windows; dropping it stops the process
  bool same_setup(const EngineSetup& other) const;
};

// The head of a ring that runs on this device: the questions run on it.
struct HeadEntry {
  ring::RingHandlePtr ring;
  bool ring_level_1 = false;  // every node of the plan speaks ring version 1 or later
  bool ring_level_2 = false;  // ... version 2 or later
};

// What runs on this device (changed only under the run lock).
struct LocalRun {
  Bytes model_hash;  // empty when nothing runs
  std::optional<PlanPart> part;
  std::optional<EngineSetup> engine;
  std::uint64_t plan_version = 0;          // the plan this record belongs to
  std::optional<std::string> start_error;  // why this device's part failed to start
  std::shared_ptr<HeadEntry> head;         // present only on the head
  std::shared_ptr<TaskGroup> session;      // the session task of a part that is not the head
};

// The fetch of this device's layers from other members, while it runs.
struct ModelFetch {
  std::string model;
  std::uint64_t received_bytes = 0;
  std::uint64_t total_bytes = 0;
};

class RunState {
 public:
  explicit RunState(boost::asio::any_io_executor executor)
      : run_lock(executor),
        drains(executor, log_unless_cancelled),
        engine_watches(executor, log_unless_cancelled) {}
  RunState(const RunState&) = delete;
  RunState& operator=(const RunState&) = delete;

  tavrin::AsyncMutex run_lock;  // the run lock
  LocalRun local;               // only under the run lock
  // The sending end of the running session's channel of ring links; none while no ring runs here.
  Named<std::optional<tavrin::Sender<network::Connection>>> tensors{"tensors"};
  Named<std::vector<v1::StageLoad>> stages{"stages"};
  Named<std::optional<v1::PlanFault>> fault{"fault"};
  Named<std::optional<ModelFetch>> fetching{"fetching"};
  // The work of every ring session of this device, from which the work receipts are made.
  std::shared_ptr<ring::WorkAccounting> work = std::make_shared<ring::WorkAccounting>();
  // The tries of the running part's engine, since it last stopped (only under the run lock).
  EngineRestarts restarts;
  // The parts handed on whose answers still run, each with its session or head and its engine:
  // a drain ends when those answers have, or at its bound.
  TaskGroup drains;
  // The watch of each started engine's end, which starts the part's engine again when it was
  // the running one; a watch ends with its engine. Made last, so that it goes first.
  TaskGroup engine_watches;
};

}  // namespace tavrin::service::runs

#pragma once
// The pool's rings headed on an anchor: besides the cluster's main ring, the agreed state holds
// extra rings of the same model, and the anchor heads every one whose plan makes it the head,
// from a whole copy of the model in its store. After each change of the agreed state a pass closes
// the heads whose ring is gone or was re-planned, opens a head for every new ring (all heads with
// the same windows share one engine), and republishes the routes by which incoming ring links
// reach those heads.
#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "tavrin/v1/device.hpp"
#include "tavrin/v1/plan.hpp"

#include "tavrin/common/async_mutex.hpp"
#include "tavrin/common/channel.hpp"
#include "tavrin/common/task_group.hpp"
#include "tavrin/consensus/state/agreed.hpp"
#include "tavrin/network/endpoint.hpp"
#include "tavrin/ring/context.hpp"
#include "tavrin/ring/head.hpp"
#include "tavrin/ring/work.hpp"
#include "tavrin/service/ask/pool_heads.hpp"
#include "tavrin/service/core/output.hpp"
#include "tavrin/service/core/peers.hpp"
#include "tavrin/service/runs/restart.hpp"
#include "tavrin/service/status/named.hpp"
#include "tavrin/store/model_store.hpp"
#include "tavrin/types/layer_window.hpp"
#include "tavrin/types/node_id.hpp"

namespace tavrin::service::ask {

// How an incoming ring link from one of `nodes` reaches the head of ring `ring`.
struct PoolRoute {
  std::uint32_t ring = 0;
  std::set<NodeId> nodes;
  tavrin::Sender<network::Connection> links;
};

// The one engine that the pool heads of this device share, with the windows it was started for,
// the watches of the ends of the engines started, and their tries once one has stopped.
struct PoolEngine {
  explicit PoolEngine(boost::asio::any_io_executor executor)
      : lock(executor), watches(executor, log_unless_cancelled) {}
  tavrin::AsyncMutex lock;
  ring::RingContextPtr engine;       // only under `lock`; none at first
  std::vector<LayerWindow> windows;  // only under `lock`
  TaskGroup watches;
  runs::EngineRestarts restarts;  // on the service's executor only
};

// What a pass over the pool's rings works with: the model store, the GPUs found here, the peers
// (the endpoint the ring links come in on, the relays and the address book), the device table
// that resolves a neighbour's address, the ring sessions' work, the heads with their routes and
// engine, the executor of the ring links' queues and the service's lines.
struct PoolRingParts {
  std::shared_ptr<store::ModelStore> models;  // none: this device has no model store
  std::shared_ptr<const status::Named<std::vector<v1::Accelerator>>> found_gpus;
  core::Peers peers;
  // Read by the heads' rings while they run: the service keeps it as long as the heads.
  std::shared_ptr<const status::Named<std::map<NodeId, v1::DeviceInfo>>> devices;
  std::shared_ptr<ring::WorkAccounting> work;
  std::shared_ptr<PoolHeads> heads;
  std::shared_ptr<status::Named<std::vector<PoolRoute>>> routes;
  std::shared_ptr<PoolEngine> engine;
  boost::asio::any_io_executor executor;
  core::Output output;
  // The same parts again while whoever lends them lives (none after): the watches of the engines'
  // ends keep this rather than the parts, so that they do not keep the service alive.
  using Again = std::function<std::shared_ptr<const PoolRingParts>()>;
  Again again;
};

// The rings of a pass: the decoded plans of the extra rings, in ascending number.
std::vector<v1::PlacementPlan> pool_ring_plans(const consensus::state::Agreed& agreed);

// Whether the head of `ring` opened for `version` still has its plan among `plans`.
bool head_is_current(std::uint32_t ring, std::uint64_t version,
                     std::span<const v1::PlacementPlan> plans);

// The route of one head: the ring's members of the part (valid keys only) and its link sender.
std::set<NodeId> ring_link_nodes(const v1::PlacementPlan& plan, const NodeId& self);

// The routes of the heads, one per entry, in ring order.
std::vector<PoolRoute> pool_routes_of(const HeadRingMap& heads);

// The session of the route whose nodes hold `peer`, if any.
std::optional<tavrin::Sender<network::Connection>> pool_route_for(std::span<const PoolRoute> routes,
                                                                  const NodeId& peer);

// One pass over a copy of the agreed state on an anchor. Failures are printed; the heads that
// opened stay open. The pool's engine is checked against the model's hash before it loads, and an
// engine that stops is started again as the plan follower's are (runs/restart.hpp): the heads on it
// close, and once the wait of the try has passed the rings of the latest pass are headed anew.
boost::asio::awaitable<void> pool_ring_pass(PoolRingParts parts, consensus::state::Agreed agreed,
                                            NodeId self);

}  // namespace tavrin::service::ask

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
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "tavrin/v1/plan.hpp"

#include "tavrin/common/async_mutex.hpp"
#include "tavrin/common/channel.hpp"
#include "tavrin/consensus/state/agreed.hpp"
#include "tavrin/network/endpoint.hpp"
#include "tavrin/ring/context.hpp"
#include "tavrin/ring/head.hpp"
#include "tavrin/service/ask/pool_heads.hpp"
#include "tavrin/service/status/named.hpp"
#include "tavrin/types/layer_window.hpp"
#include "tavrin/types/node_id.hpp"

namespace tavrin::service::node {

class NodeService;

using ask::HeadRing;
using ask::HeadRingMap;
using ask::PoolHeads;

// How an incoming ring link from one of `nodes` reaches the head of ring `ring`.
struct PoolRoute {
  std::uint32_t ring = 0;
  std::set<NodeId> nodes;
  tavrin::Sender<network::Connection> links;
};

// The one engine that the pool heads of this device share, with the windows it was started for.
struct PoolEngine {
  explicit PoolEngine(boost::asio::any_io_executor executor) : lock(std::move(executor)) {}
  tavrin::AsyncMutex lock;
  ring::RingContextPtr engine;       // only under `lock`; none at first
  std::vector<LayerWindow> windows;  // only under `lock`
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
// opened stay open.
boost::asio::awaitable<void> pool_ring_pass(std::shared_ptr<NodeService> service,
                                            consensus::state::Agreed agreed, NodeId self);

}  // namespace tavrin::service::node

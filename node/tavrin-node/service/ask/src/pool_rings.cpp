// The pool's rings headed on an anchor.
#include "tavrin/service/ask/pool_rings.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <functional>
#include <utility>

#include "tavrin/ring/acceptor.hpp"
#include "tavrin/ring/plan.hpp"
#include "tavrin/service/planner/demands.hpp"
#include "tavrin/service/runs/part.hpp"
#include "tavrin/service/runs/plan_follower.hpp"
#include "tavrin/store/model_store.hpp"

namespace tavrin::service::ask {
namespace asio = boost::asio;
namespace cs = consensus::state;

std::vector<v1::PlacementPlan> pool_ring_plans(const cs::Agreed& agreed) {
  std::vector<v1::PlacementPlan> out;
  for (const auto& [ring, bytes] : agreed.rings)
    if (auto plan = v1::PlacementPlan::decode(bytes)) out.push_back(std::move(*plan));
  return out;
}

bool head_is_current(std::uint32_t ring, std::uint64_t version,
                     std::span<const v1::PlacementPlan> plans) {
  return std::ranges::any_of(plans,
                             [&](const auto& p) { return p.ring == ring && p.version == version; });
}

std::set<NodeId> ring_link_nodes(const v1::PlacementPlan& plan, const NodeId& self) {
  auto part = runs::part_of_plan(plan, self);
  if (!part) return {};
  auto peers = runs::accepted_peers(*part, self);
  return {peers.begin(), peers.end()};
}

std::vector<PoolRoute> pool_routes_of(const HeadRingMap& heads) {
  std::vector<PoolRoute> out;
  for (const auto& [ring, head] : heads) out.push_back(PoolRoute{ring, head->nodes, head->links});
  return out;
}

std::optional<tavrin::Sender<network::Connection>> pool_route_for(std::span<const PoolRoute> routes,
                                                                  const NodeId& peer) {
  for (const auto& route : routes)
    if (route.nodes.contains(peer)) return route.links;
  return std::nullopt;
}

namespace {

void say_pool(const core::Output& output, const std::string& line) {
  output.to_errors("tavrin: " + line + "\n");
}

// The memory one layer of the plan's model needs: its largest layer and one layer's cache.
std::uint64_t layer_need(const store::WindowedModel& model, const v1::PlacementPlan& plan) {
  const auto kv = runs::kv_cache_type_code(plan.kv_cache).value_or(0);
  const auto demands =
      planner::model_demands(model.gguf, planner::planned_context(plan.context), kv);
  return demands.max_layer_bytes + demands.kv_layer_bytes;
}

// Opens the head of one ring when this device heads it (none when it does not).
asio::awaitable<Result<std::shared_ptr<HeadRing>>> open_pool_head(const PoolRingParts& parts,
                                                                  const v1::PlacementPlan& plan,
                                                                  const NodeId& self) {
  using Opened = Result<std::shared_ptr<HeadRing>>;
  auto part = runs::part_of_plan(plan, self);
  if (!part || !part->head) co_return Opened(nullptr);
  if (!plan.model) co_return fail("the plan names no model");
  if (plan.model->blake3.size() != 32) co_return fail("a model hash");
  if (!parts.models) co_return fail("this device has no model store");
  auto model = store::read_model_header(*parts.models, to_hex(plan.model->blake3));
  if (!model) co_return std::unexpected(model.error());
  auto whole = store::open_model_source(*parts.models, *model);
  if (!whole) co_return fail("the anchor holds no whole copy of the model");

  runs::EngineInputs inputs;
  inputs.model = whole->string();
  inputs.engine = runs::engine_program().string();
  inputs.gpu_name = runs::gpu_name(parts.found_gpus->copy(), part->gpu);
  inputs.relays = parts.peers.relays();
  inputs.work = parts.work;
  auto settings =
      runs::ring_settings(plan, *part, self, inputs,
                          runs::peer_resolver(*parts.devices, parts.peers.addresses().get()));
  if (!settings) co_return std::unexpected(settings.error());
  settings->bytes_per_layer = layer_need(*model, plan);

  auto& pool = *parts.engine;
  auto engine_guard = co_await pool.lock.lock();
  if (!pool.engine || pool.windows != part->windows) {
    std::function<Result<ring::RingContextPtr>()> start = [s = *settings]() {
      return ring::start_ring_engine(s);
    };
    auto starting = ring::start_window_engine(std::move(start));
    auto engine = co_await std::move(starting);
    if (!engine) co_return std::unexpected(engine.error());
    // The engine that leaves the slot lives on while a head still holds it.
    pool.engine = std::move(*engine);
    pool.windows = part->windows;
  }
  auto links = ring::make_connection_queue(parts.executor, runs::kTensorLinkRoom);
  auto bundle = std::make_shared<ring::EndpointBundle>();
  bundle->endpoint = parts.peers.endpoint();
  bundle->connections = links.queue;
  auto session = ring::check_window_plan(pool.engine, *settings, bundle);
  if (!session) co_return std::unexpected(session.error());
  ring::allow_forks_where_caches_cut(**session);

  auto head = std::make_shared<HeadRing>();
  head->session = std::move(*session);
  head->nodes = ring_link_nodes(plan, self);
  head->links = std::move(links.sender);
  head->plan_version = plan.version;
  co_return head;
}

}  // namespace

asio::awaitable<void> pool_ring_pass(PoolRingParts parts, cs::Agreed agreed, NodeId self) {
  const auto rings = pool_ring_plans(agreed);
  auto& heads = *parts.heads;
  auto guard = co_await heads.lock.lock();
  std::erase_if(heads.rings, [&](const auto& entry) {
    return !head_is_current(entry.first, entry.second->plan_version, rings);
  });
  std::optional<std::string> failure;
  for (const auto& plan : rings) {
    if (heads.rings.contains(plan.ring)) continue;
    auto opening = open_pool_head(parts, plan, self);
    auto opened = co_await std::move(opening);
    if (!opened) {
      failure = opened.error().message;
      continue;
    }
    if (!*opened) continue;
    heads.rings[plan.ring] = std::move(*opened);
    say_pool(parts.output,
             fmt::format("the head of ring {} (plan {}) is open", plan.ring, plan.version));
  }
  parts.routes->set(pool_routes_of(heads.rings));
  { auto released = std::move(guard); }
  if (failure)
    say_pool(parts.output,
             fmt::format("the pool's rings could not all be headed here: {}", *failure));
}

}  // namespace tavrin::service::ask

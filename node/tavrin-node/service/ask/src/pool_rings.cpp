// The pool's rings headed on an anchor.
#include "tavrin/service/ask/pool_rings.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <functional>
#include <utility>

#include "tavrin/network/run.hpp"
#include "tavrin/ring/acceptor.hpp"
#include "tavrin/ring/engine.hpp"
#include "tavrin/ring/plan.hpp"
#include "tavrin/service/fetch/model_file.hpp"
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

asio::awaitable<void> restart_pool_engine(PoolRingParts::Again again,
                                          std::weak_ptr<ring::RingContext> stopped, NodeId self,
                                          std::string why);

// Waits for the end of a started engine, then starts it again for its rings.
asio::awaitable<void> watch_engine_end(PoolRingParts::Again again,
                                       std::weak_ptr<ring::RingContext> engine,
                                       ring::EngineWatch watch, NodeId self) {
  auto ending = watch.ended();
  std::string why = co_await std::move(ending);
  auto restarting = restart_pool_engine(std::move(again), std::move(engine), self, std::move(why));
  co_await std::move(restarting);
}

// Watches the end of an engine just started; the watch holds neither the engine nor the service.
void watch_pool_engine(const PoolRingParts& parts, const ring::RingContextPtr& engine,
                       const NodeId& self) {
  auto watch = ring::EngineWatch::open(*engine->engine);
  if (!watch) {
    say_pool(parts.output,
             fmt::format("the pool's engine's end cannot be watched ({}): should it stop, it is "
                         "not started again",
                         watch.error().message));
    return;
  }
  parts.engine->watches.spawn(watch_engine_end(parts.again, engine, std::move(*watch), self));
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
    // The windows' bytes are checked against the model's hash before the engine loads them, as
    // for the plan's own engines: a file that does not match is never loaded.
    std::function<Result<ring::RingContextPtr>()> start =
        [s = *settings, models = parts.models, model = *model, windows = part->windows,
         output = parts.output]() -> Result<ring::RingContextPtr> {
      auto prepared = fetch::prepare_model_file(*models, model, windows, output);
      if (!prepared) return std::unexpected(prepared.error());
      if (prepared->path != std::filesystem::path(s.model))
        return fail(ErrorKind::Corrupt,
                    fmt::format("the anchor's copy of {} does not match the model's hash: it is "
                                "not loaded",
                                model.name));
      return ring::start_ring_engine(s);
    };
    auto starting = ring::start_window_engine(std::move(start));
    auto engine = co_await std::move(starting);
    if (!engine) co_return std::unexpected(engine.error());
    // The engine that leaves the slot lives on while a head still holds it.
    pool.engine = std::move(*engine);
    pool.windows = part->windows;
    watch_pool_engine(parts, pool.engine, self);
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

namespace {

// Under the heads' lock: opens a head for every ring of `rings` that has none here yet, and
// republishes the routes; the last failure, when one did not open.
asio::awaitable<std::optional<std::string>> head_rings(const PoolRingParts& parts,
                                                       std::span<const v1::PlacementPlan> rings,
                                                       const NodeId& self) {
  auto& heads = *parts.heads;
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
  co_return failure;
}

// Closes the heads that ran on the stopped engine and takes it out of the slot; false when none
// did and it had left the slot (nothing here needs it started again).
asio::awaitable<bool> drop_stopped(const PoolRingParts& parts,
                                   const std::weak_ptr<ring::RingContext>& stopped) {
  auto& heads = *parts.heads;
  auto& pool = *parts.engine;
  auto guard = co_await heads.lock.lock();
  auto engine_guard = co_await pool.lock.lock();
  const auto engine = stopped.lock();
  if (!engine) co_return false;
  const auto dropped = std::erase_if(
      heads.rings, [&](const auto& entry) { return entry.second->session->context == engine; });
  const bool slot = pool.engine == engine;
  if (slot) {
    pool.engine.reset();
    pool.windows.clear();
  }
  parts.routes->set(pool_routes_of(heads.rings));
  co_return dropped > 0 || slot;
}

// Starts the pool's engine again after it stopped (`why` says how): its heads close at once, and
// after each try's wait the rings of the latest pass are headed anew, with the plan follower's
// tries and waits; once they are spent the rings stay unheaded here until a pass opens them.
asio::awaitable<void> restart_pool_engine(PoolRingParts::Again again,
                                          std::weak_ptr<ring::RingContext> stopped, NodeId self,
                                          std::string why) {
  auto parts = again ? again() : nullptr;
  if (!parts) co_return;
  {
    auto dropping = drop_stopped(*parts, stopped);
    if (!co_await std::move(dropping)) co_return;
  }
  // The pool's engine has no plan of its own: its tries are counted under one number.
  constexpr std::uint64_t kPoolEngine = 0;
  for (;;) {
    const auto next =
        runs::next_engine_try(parts->engine->restarts, kPoolEngine, runs::RestartClock::now());
    if (!next) {
      say_pool(parts->output, fmt::format("the pool's engine stopped ({}): it is not started "
                                          "again after {} tries",
                                          why, runs::kEngineTries));
      co_return;
    }
    say_pool(parts->output,
             fmt::format("the pool's engine stopped ({}): starting it again (try {} of {})", why,
                         next->number, runs::kEngineTries));
    parts.reset();
    auto waiting = network::sleep_for(next->wait);
    co_await std::move(waiting);
    parts = again();
    if (!parts) co_return;
    auto guard = co_await parts->heads->lock.lock();
    const std::vector<v1::PlacementPlan> rings = parts->heads->plans;
    auto heading = head_rings(*parts, rings, self);
    auto failure = co_await std::move(heading);
    if (!failure) {
      runs::engine_back(parts->engine->restarts, runs::RestartClock::now());
      say_pool(parts->output, "the pool's engine is back");
      co_return;
    }
    why = "the engine did not start again (" + *failure + ")";
  }
}

}  // namespace

asio::awaitable<void> pool_ring_pass(PoolRingParts parts, cs::Agreed agreed, NodeId self) {
  auto rings = pool_ring_plans(agreed);
  auto& heads = *parts.heads;
  auto guard = co_await heads.lock.lock();
  std::erase_if(heads.rings, [&](const auto& entry) {
    return !head_is_current(entry.first, entry.second->plan_version, rings);
  });
  heads.plans = rings;
  auto heading = head_rings(parts, rings, self);
  auto failure = co_await std::move(heading);
  { auto released = std::move(guard); }
  if (failure)
    say_pool(parts.output,
             fmt::format("the pool's rings could not all be headed here: {}", *failure));
}

}  // namespace tavrin::service::ask

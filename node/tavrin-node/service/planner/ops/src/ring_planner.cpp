// The anchor's planner of extra rings.
#include "tavrin/service/planner/ring_planner.hpp"

#include <algorithm>
#include <limits>
#include <utility>

#include "tavrin/consensus/state/signing.hpp"
#include "tavrin/network/run.hpp"
#include "tavrin/scheduler/rings.hpp"
#include "tavrin/service/planner/planner.hpp"
#include "tavrin/service/runs/part.hpp"

namespace tavrin::service::planner {
namespace asio = boost::asio;
namespace cs = consensus::state;

namespace {

template <class Entry>
std::optional<NodeId> ring_node_of(const Entry& entry) {
  return runs::plan_node_id(entry.node ? *entry.node : v1::NodeId{});
}

template <class Entry>
bool holder_alive(const Entry& node, const NodeId& self, const std::set<NodeId>& live) {
  // This node needs no entry in `live` to count.
  auto id = ring_node_of(node);
  return id && (*id == self || live.contains(*id));
}

}  // namespace

bool ring_is_dead(const v1::PlacementPlan& plan, const NodeId& self, const std::set<NodeId>& live) {
  for (const auto& stage : plan.stages) {
    if (holder_alive(stage, self, live)) continue;
    // Replicas are not pieced together: a stage of layers 10 to 20 is not covered by live replicas
    // of 10 to 15 and 15 to 20.
    const bool mirrored = std::ranges::any_of(plan.replicas, [&](const v1::Replica& r) {
      return r.layer_begin == stage.layer_begin && r.layer_end == stage.layer_end &&
             holder_alive(r, self, live);
    });
    if (!mirrored) return true;
  }
  return false;
}

// Rings 1 and 4 give 5: gaps are not filled. The sum is made in 64 bits, so a largest ring of
// 4294967295 gives 4294967296 instead of wrapping, and number_new_rings can stop there.
NextRing next_ring_number(const std::map<std::uint32_t, Bytes>& rings, std::uint64_t version) {
  NextRing next;
  next.ring = rings.empty() ? 1 : std::uint64_t{rings.rbegin()->first} + 1;
  next.version = version + 1;
  return next;
}

std::uint64_t first_new_version(const cs::Agreed& agreed) {
  // The map is ordered by version, so its last key is the highest.
  if (!agreed.known_plans.empty()) return agreed.known_plans.rbegin()->first + 1;
  std::uint64_t main = 0;
  if (agreed.plan)
    if (auto plan = v1::PlacementPlan::decode(*agreed.plan)) main = plan->version;
  return main + 1;
}

std::vector<v1::PlacementPlan> extra_ring_plans(const cs::Agreed& agreed) {
  std::vector<v1::PlacementPlan> out;
  for (const auto& [ring, bytes] : agreed.rings) {
    if (ring == 0) continue;
    // A ring that does not decode is skipped here, yet its number stays taken, because
    // next_ring_number reads the state's own map.
    if (auto plan = v1::PlacementPlan::decode(bytes)) out.push_back(std::move(*plan));
  }
  return out;
}

// Without stages the plan is never dead to ring_is_dead, so a ring that is already blank is not
// closed a second time.
v1::PlacementPlan blank_ring_plan(std::uint32_t ring, std::uint64_t version) {
  v1::PlacementPlan blank;
  blank.version = version;
  blank.ring = ring;
  return blank;
}

// From version 10 with rings 1 and 3 dead and 2 alive, the blanks get versions 10 and 11, ring 2
// stays open and the next free version is 12.
ClosedRings close_dead_rings(std::vector<v1::PlacementPlan> rings, const NodeId& self,
                             const std::set<NodeId>& live, std::uint64_t version) {
  ClosedRings out;
  out.next_version = version;
  for (auto& plan : rings) {
    if (ring_is_dead(plan, self, live))
      out.blanks.push_back(blank_ring_plan(plan.ring, out.next_version++));
    else
      out.open.push_back(std::move(plan));
  }
  return out;
}

std::vector<scheduler::Candidate> free_candidates(std::span<const scheduler::Candidate> candidates,
                                                  const std::set<std::string>& anchors,
                                                  std::span<const v1::PlacementPlan> open_rings) {
  std::vector<scheduler::Candidate> not_anchors;
  for (const auto& c : candidates)
    if (!anchors.contains(c.node.text())) not_anchors.push_back(c);
  return planner::unplanned_candidates(not_anchors, open_rings);
}

// Three plans from version 12 and ring 4294967294 on give two results, with versions 12 and 13 and
// rings 4294967294 and 4294967295; the third is left out.
std::vector<v1::PlacementPlan> number_new_rings(std::vector<v1::PlacementPlan> plans,
                                                std::uint64_t version, std::uint64_t ring) {
  std::vector<v1::PlacementPlan> out;
  for (auto& plan : plans) {
    // A number past the largest would wrap to 0, the cluster's main plan.
    if (ring > std::numeric_limits<std::uint32_t>::max()) break;
    plan.version = version++;
    plan.ring = static_cast<std::uint32_t>(ring++);
    out.push_back(std::move(plan));
  }
  return out;
}

namespace {

// Signs the plan with this node's key and writes it; a refused write is dropped.
asio::awaitable<void> submit_ring_plan(const std::shared_ptr<log::ClusterLog>& log,
                                       const v1::PlacementPlan& plan) {
  auto command = cs::sign_plan(log->parts().node_key, plan.encode_to_bytes());
  (void)co_await log->write(std::move(command));
}

}  // namespace

// Closes first and opens second. Versions are handed out in that order, and the plans are written
// one at a time in the same order, so they reach the log with rising versions.
asio::awaitable<void> planner_pass(PlanningParts parts) {
  if (!parts.cluster_log) co_return;
  auto log = parts.cluster_log;
  // A copy, so every decision of the pass rests on one state even though the pass waits for writes
  // in between.
  const cs::Agreed agreed = *log->agreed();
  if (!log->is_leader()) co_return;
  const NodeId self = parts.self;
  if (!agreed.anchors.contains(self.text())) co_return;
  if (!agreed.plan) co_return;
  auto main = v1::PlacementPlan::decode(*agreed.plan);
  if (!main || main->stages.empty() || !main->model || main->model->blake3.size() != 32) co_return;
  if (!parts.models) co_return;
  auto model = planner::running_model(*parts.models, *main);
  if (!model) co_return;

  // A device counts as live when the telemetry table has an entry for it; the entry's content is
  // not looked at.
  std::set<NodeId> live;
  parts.telemetry->with([&](const auto& telemetry) {
    for (const auto& [id, t] : telemetry) live.insert(id);
  });

  auto closed = close_dead_rings(extra_ring_plans(agreed), self, live, first_new_version(agreed));
  for (const auto& blank : closed.blanks) co_await submit_ring_plan(log, blank);
  // next_ring_number adds one itself, so it gets the last version used: a next free version of 12
  // goes in as 11 and comes out as 12. The subtraction cannot wrap, as first_new_version adds one
  // to a version. `agreed.rings` still holds the rings closed above, so a new ring does not take
  // the number of one closed in this pass.
  const auto next = next_ring_number(agreed.rings, closed.next_version - 1);

  const std::uint8_t kv = runs::kv_cache_type_code(main->kv_cache).value_or(0);
  const auto demands = planner::model_demands(model->gguf, planned_context(main->context), kv);
  // Copied after the blank plans were written, so the candidates rest on newer views than the
  // closing did.
  auto views = planning_views(parts);
  const auto candidates =
      planner::planning_candidates(views, demands, model->hash, 0, *parts.layer_ratios);
  // Only the rings that stay block a device, so the surviving devices of a ring closed above can
  // go into a new ring in the same pass.
  const auto spare = free_candidates(candidates, agreed.anchors, closed.open);
  if (spare.empty()) co_return;

  std::map<NodeId, double> hop;
  for (const auto& c : spare) hop[c.node] = c.link_seconds;
  const auto costs = planner::link_costs(views);
  // Holds `costs` and `hop` by reference, so it must not outlive this pass; it is used only for
  // the call below.
  const scheduler::LinkSeconds link = [&](const scheduler::Candidate& from,
                                          const scheduler::Candidate& to) {
    return planner::position_link_cost(costs, hop, from.node, to.node);
  };
  const auto rings = scheduler::plan_placement(planner::model_shape(demands), self,
                                               kPlannerHeadLayers, spare, link, kPlannerLinkLimit,
                                               views.owners, scheduler::ScheduleMode::Latency);

  // The version stays unset here because number_new_rings gives each plan its version and ring.
  planner::PlanRequest request;
  request.context = main->context;
  request.mode = main->mode;
  request.kv_type = kv;
  std::vector<v1::PlacementPlan> opened;
  for (const auto& placement : rings.rings)
    opened.push_back(planner::plan_of_solution(*model, placement, request, self));
  for (const auto& plan : number_new_rings(std::move(opened), next.version, next.ring))
    co_await submit_ring_plan(log, plan);
}

// Passes run one after another in this one coroutine, so two never hand out versions at the same
// time. A pass that overruns its 30 seconds is followed by the next without a sleep.
asio::awaitable<void> planner_task(PlanningSource source) {
  auto due = std::chrono::steady_clock::now();
  for (;;) {
    {
      auto parts = source();
      if (!parts) co_return;
      co_await planner_pass(std::move(*parts));
    }
    due += kPlannerTick;
    const auto now = std::chrono::steady_clock::now();
    if (due > now) co_await network::sleep_for(due - now);
  }
}

}  // namespace tavrin::service::planner

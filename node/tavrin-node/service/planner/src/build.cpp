// One planning pass: the scheduler's placement over the candidates, its ring improved over the
// measured links, a backup for every stage, the GPUs, and the plan record; or why it does not fit.
#include <algorithm>
#include <atomic>
#include <cmath>
#include <limits>
#include <set>
#include <thread>

#include <fmt/format.h>

#include "reserves.hpp"
#include "tavrin/common/encoding.hpp"
#include "tavrin/network/identity.hpp"
#include "tavrin/scheduler/plan.hpp"
#include "tavrin/scheduler/ring_order.hpp"
#include "tavrin/service/planner/entries.hpp"
#include "tavrin/service/planner/planner.hpp"

namespace tavrin::service::planner {
namespace {

// At most this many reorderings are accepted in one planning pass; each attempt costs another full
// solve.
constexpr int kRingPasses = 3;
// Added to the new times before they are compared, so that a tie or a rounding difference does not
// count as an improvement.
constexpr double kReorderMargin = 1e-9;
constexpr double kGiB = 1073741824.0;

// The numbers are those objective_of_mode returns. Anything other than 1 or 2 plans for latency.
scheduler::ScheduleMode schedule_mode(std::uint8_t objective) {
  switch (objective) {
    case 1: return scheduler::ScheduleMode::Throughput;
    case 2: return scheduler::ScheduleMode::EveryDevice;
    default: return scheduler::ScheduleMode::Latency;
  }
}

// The result points into the caller's list, so it must not be used after that list is replaced, as
// improve_ring does at the end of a pass.
const scheduler::Candidate* find_candidate(std::span<const scheduler::Candidate> list,
                                           const NodeId& node) {
  for (const auto& c : list)
    if (c.node == node) return &c;
  return nullptr;
}

// The sum of the stage times with their links, and the slowest stage, against `list`.
struct Timing {
  double total = 0;
  double slowest = 0;
};
Timing time_placement(const scheduler::Placement& p, std::span<const scheduler::Candidate> list,
                      double active) {
  Timing t;
  for (const auto& s : p.stages) {
    const scheduler::Candidate* c = find_candidate(list, s.node);
    // A stage whose node is not in the list makes both times infinite, so a placement that cannot
    // be timed does not pass for a fast one.
    if (!c)
      return {std::numeric_limits<double>::infinity(), std::numeric_limits<double>::infinity()};
    const double stage = stage_seconds(s, *c, active);
    // Link time goes into the total but not into the slowest stage, which matches how
    // placement_seconds treats objectives 0 and 1.
    t.total += stage + c->link_seconds;
    t.slowest = std::max(t.slowest, stage);
  }
  return t;
}

// A node with several stages appears once, at its first place. The result is searched linearly,
// which keeps that order where a set would sort it.
std::vector<NodeId> distinct_stage_nodes(const scheduler::Placement& p) {
  std::vector<NodeId> nodes;
  for (const auto& s : p.stages)
    if (std::find(nodes.begin(), nodes.end(), s.node) == nodes.end()) nodes.push_back(s.node);
  return nodes;
}

// The candidates of the ring's nodes in ring order, each with its link to the next one as
// measured, then every other candidate in its previous order.
std::vector<scheduler::Candidate> ring_first(std::span<const scheduler::Candidate> list,
                                             const std::vector<NodeId>& ring,
                                             const LinkCosts& costs) {
  // For the ring A, C, B the copy of A gets the cost from A to C, C the cost to B, and B the cost
  // back to A. The solver knows one link per candidate, so a candidate's link is right just for
  // this order of the ring.
  std::vector<scheduler::Candidate> out;
  for (std::size_t k = 0; k < ring.size(); ++k) {
    const scheduler::Candidate* c = find_candidate(list, ring[k]);
    if (!c) continue;
    // A copy is changed, so the caller's list keeps its old links and can still time the old
    // placement. A pair without a measurement keeps the link it had.
    scheduler::Candidate moved = *c;
    if (auto it = costs.find({ring[k], ring[(k + 1) % ring.size()]}); it != costs.end())
      moved.link_seconds = it->second;
    out.push_back(moved);
  }
  for (const auto& c : list)
    if (std::find(ring.begin(), ring.end(), c.node) == ring.end()) out.push_back(c);
  return out;
}

// The placement with its ring reordered over the measured links while that makes it faster.
void improve_ring(scheduler::Placement& placement, std::vector<scheduler::Candidate>& list,
                  const scheduler::ModelShape& shape, const LinkCosts& costs,
                  std::uint8_t objective, scheduler::SolveLimit limit, double active) {
  for (int pass = 0; pass < kRingPasses; ++pass) {
    const std::vector<NodeId> nodes = distinct_stage_nodes(placement);
    // One or two nodes form the same cycle in whatever order they are taken, so there is nothing
    // to reorder.
    if (nodes.size() < 3) return;
    auto own = [&](std::uint64_t i) {
      const scheduler::Candidate* c = find_candidate(list, nodes[i]);
      return c ? c->link_seconds : 0.0;
    };
    // The cost of a step is the measured one for that direction. Without it the two nodes' own
    // links are added: 2 ms and 3 ms make 5 ms. The order comes back as positions in nodes, which
    // are turned into ids below.
    const std::vector<std::uint64_t> order =
        scheduler::order_ring(nodes.size(), [&](std::uint64_t i, std::uint64_t j) {
          if (auto it = costs.find({nodes[i], nodes[j]}); it != costs.end()) return it->second;
          return own(i) + own(j);
        });
    std::vector<NodeId> ring;
    for (std::uint64_t i : order) ring.push_back(nodes[i]);
    std::vector<scheduler::Candidate> rebuilt = ring_first(list, ring, costs);
    // The placement was solved over `list`: the same list gives it again, and a placement is never
    // faster than itself by the margin, so the ring has settled.
    if (rebuilt == list) return;
    // The whole placement is solved again over the new links, so windows and even the chosen nodes
    // may change along with the order.
    auto next = scheduler::score_candidates(shape, rebuilt, schedule_mode(objective), limit);
    // A solve that fails here, for instance on the time limit, just ends the improvement; the
    // placement found before it stands.
    if (!next) return;
    // Each placement is timed against the list it was solved over. Timing both over one list would
    // charge one of them the links of the other's ring.
    const Timing old_time = time_placement(placement, list, active);
    Timing new_time = time_placement(*next, rebuilt, active);
    new_time.total += kReorderMargin;
    new_time.slowest += kReorderMargin;
    // Throughput depends on the slowest stage, the other objectives on the sum. The margin is
    // already in the new times, so equal placements end the loop here.
    const bool better =
        objective == 1 ? new_time.slowest < old_time.slowest : new_time.total < old_time.total;
    if (!better) return;
    // Both are replaced together: the next pass, and the backups built by the caller, expect the
    // placement to belong to this list.
    placement = std::move(*next);
    list = std::move(rebuilt);
  }
}

// Why the model does not fit, and what would make it fit.
std::string fit_hint(const PlanningViews& views, const scheduler::SchedulerError& error) {
  // The byte counts are unsigned, so the difference is taken just when it is positive; otherwise
  // it would wrap to a huge shortfall.
  const std::uint64_t shortfall =
      error.needs_bytes > error.offered_bytes ? error.needs_bytes - error.offered_bytes : 0;
  const v1::DeviceInfo* roomiest = nullptr;
  std::uint64_t most = 0;
  for (const auto& [id, info] : views.devices) {
    // A device without telemetry counts as offering nothing, so all of its memory is taken as
    // unoffered.
    std::uint64_t offered = 0;
    if (auto t = views.telemetry.find(id); t != views.telemetry.end())
      offered = t->second.memory_offered_bytes;
    const std::uint64_t unoffered =
        info.memory_total_bytes > offered ? info.memory_total_bytes - offered : 0;
    // Of two devices with equal room, the later one in the map is named.
    if (!roomiest || unoffered >= most) {
      roomiest = &info;
      most = unoffered;
    }
  }
  const double gib = double(shortfall) / kGiB;
  // One device has to cover the whole shortfall. If 3 GiB are missing and two devices have 2 GiB
  // each to spare, the advice is still to add a device or use a smaller model.
  if (roomiest && most >= shortfall)
    return fmt::format(
        "{:.1f} GiB more would make it fit: {} could give that if its owner offered more", gib,
        roomiest->name);
  return fmt::format(
      "{:.1f} GiB more is needed and no device has that much unoffered: add a device or choose a "
      "smaller quantization",
      gib);
}

// The 1-based position of the device's best GPU among its accelerators that are not the
// processor; 0 when it has none that is usable.
std::uint32_t best_gpu(const v1::DeviceInfo& info) {
  std::uint32_t position = 0;
  std::uint32_t best = 0;
  float best_bandwidth = 0;
  for (const auto& a : info.accelerators) {
    if (a.backend == v1::BACKEND_CPU) continue;
    // Counted before the usability check below, so an unusable GPU still takes up a position. With
    // a processor, an unmeasured GPU and a usable one, the answer is 2.
    ++position;
    // Written as a negated comparison so that a bandwidth that is not a number is rejected as
    // well. Memory must exceed the reserve, or nothing would be left for layers.
    if (!(a.measured_bandwidth_gbps > 0) || a.memory_bytes <= kGpuReserveBytes) continue;
    // Of two GPUs with the same bandwidth, the later one wins.
    if (best == 0 || a.measured_bandwidth_gbps >= best_bandwidth) {
      best = position;
      best_bandwidth = a.measured_bandwidth_gbps;
    }
  }
  return best;
}

std::uint32_t gpu_of(const protocol::Optional<v1::NodeId>& node,
                     const std::map<NodeId, v1::DeviceInfo>& devices) {
  auto id = entry_id(node);
  // An id that is missing or invalid, an unknown device and a device without a usable GPU all give
  // 0, so a caller cannot tell them apart.
  if (!id) return 0;
  auto it = devices.find(*id);
  return it == devices.end() ? 0 : best_gpu(it->second);
}

// Two stages without a node count as the same in that respect, while one with and one without do
// not. The presence test comes first because the keys are read through the optional.
bool same_stage(const v1::Stage& a, const v1::Stage& b) {
  const bool same_node =
      a.node.has_value() == b.node.has_value() &&
      (!a.node.has_value() || a.node->ed25519_public_key == b.node->ed25519_public_key);
  return same_node && a.layer_begin == b.layer_begin && a.layer_end == b.layer_end &&
         a.backend == b.backend && a.gpu == b.gpu && a.gpu_layers == b.gpu_layers &&
         a.disk_bytes == b.disk_bytes && a.quantization == b.quantization;
}

// The tolerance is relative to the larger figure, so the order of the arguments does not matter.
// 75 and 78 are close, with 3 against 3.9; 75 and 79.5 are not, with 4.5 against 3.975. Two zeros
// are equal because the comparison includes the edge.
bool within_five_percent(double a, double b) {
  return std::abs(a - b) <= 0.05 * std::max(std::abs(a), std::abs(b));
}

}  // namespace

// Latency and capacity share objective 0, so the mode cannot be recovered from the number. An
// unknown mode gives nothing, leaving the choice of a default to the caller.
std::optional<std::uint8_t> objective_of_mode(v1::PlanMode mode) {
  switch (mode) {
    case v1::PLAN_MODE_LATENCY:
    case v1::PLAN_MODE_CAPACITY: return 0;
    case v1::PLAN_MODE_THROUGHPUT: return 1;
    case v1::PLAN_MODE_EVERY_DEVICE: return 2;
    default: return std::nullopt;
  }
}

v1::PlacementPlan plan_of_solution(const store::WindowedModel& model,
                                   const scheduler::Placement& placement,
                                   const PlanRequest& request, const NodeId& source) {
  scheduler::PlanSettings settings;
  settings.version = request.version;
  settings.model.name = model.name;
  settings.model.blake3 = Bytes(model.hash.bytes.begin(), model.hash.bytes.end());
  settings.model.layer_count = model.layer_count();
  // A header without this entry gives 0, and so does a value that does not fit in 32 bits; cutting
  // off the upper bits would record a plausible but wrong dimension.
  const std::uint64_t hidden = arch_integer(model.gguf, "embedding_length").value_or(0);
  settings.model.hidden_dim =
      hidden < (std::uint64_t{1} << 32) ? static_cast<std::uint32_t>(hidden) : 0;
  settings.mode = request.mode;
  settings.context = request.context;
  settings.kv_cache = std::string(kv_cache_name(request.kv_type));
  v1::PlacementPlan plan = scheduler::placement_to_plan(placement, {}, settings);
  v1::NodeId wire;
  wire.ed25519_public_key = Bytes(source.bytes.begin(), source.bytes.end());
  plan.source = std::move(wire);
  return plan;
}

Result<store::WindowedModel> running_model(const store::ModelStore& models,
                                           const v1::PlacementPlan& plan) {
  if (!plan.model) return fail("the plan names no model");
  // The hash is checked before it is turned into the text that the store is asked for, so a
  // malformed plan gets its own message instead of a failed lookup.
  if (plan.model->blake3.size() != 32) return fail("the plan's model hash is not 32 bytes");
  auto model = store::read_model_header(models, to_hex(plan.model->blake3));
  if (!model) return model;
  // The model is looked up by hash, so the plan's name does not affect which one is found. If the
  // plan has a name it replaces the one read, and an empty one leaves it.
  if (!plan.model->name.empty()) model->name = plan.model->name;
  return model;
}

// A stage or replica without GPU layers is reset to 0, so an old choice does not linger. Backup
// plans are handled by recursion, which means they must already be in the plan when this runs.
void assign_gpus(v1::PlacementPlan& plan, const std::map<NodeId, v1::DeviceInfo>& devices) {
  for (auto& s : plan.stages) s.gpu = s.gpu_layers != 0 ? gpu_of(s.node, devices) : 0;
  for (auto& r : plan.replicas) r.gpu = r.gpu_layers != 0 ? gpu_of(r.node, devices) : 0;
  for (auto& b : plan.backups)
    if (b.plan.has_value()) assign_gpus(*b.plan, devices);
}

// One size per layer stands for the whole model, and the shape has no room for layers that differ.
// The planner therefore works with the figures the demands give as maxima.
scheduler::ModelShape model_shape(const ModelDemands& d) {
  return {.layer_bytes = d.max_layer_bytes,
          .kv_bytes_per_layer = d.kv_layer_bytes,
          .input_bytes = d.head_bytes,
          .output_bytes = d.output_bytes,
          .active_layer_bytes = d.max_active_layer_bytes,
          .layer_count = d.layer_count};
}

double stage_seconds(const scheduler::PlannedStage& stage, const scheduler::Candidate& device,
                     double active) {
  // The bounds are unsigned, so a window that ends before it begins counts as no layers instead of
  // wrapping to billions.
  const double layers =
      stage.layer_end > stage.layer_begin ? stage.layer_end - stage.layer_begin : 0;
  double seconds = device.cpu_seconds_per_layer * layers;
  // All layers are first charged at the processor's rate, and those on the GPU are then corrected
  // by the difference. With 3 layers at 0.01 s, 2 of them at 0.001 s on the GPU, that is 0.03 -
  // 0.018 = 0.012 s.
  if (device.has_gpu())
    seconds +=
        double(stage.gpu_layers) * (device.gpu_seconds_per_layer - device.cpu_seconds_per_layer);
  // Just the active share of the streamed bytes is charged: half of 100 bytes at 0.0001 s each
  // adds 0.005 s.
  seconds += active * double(stage.disk_bytes) * device.disk_seconds_per_byte;
  return seconds;
}

namespace {

// The first solve of a pass, with what the rest of the pass works on. The pass succeeds exactly
// when this solve does: the ring passes and the backups only ever improve or add to it.
struct FirstSolve {
  ModelDemands demands;
  scheduler::ModelShape shape;
  scheduler::ScheduleMode mode;
  std::vector<scheduler::Candidate> list;
  scheduler::Scheduled<scheduler::Placement> solved;
};

FirstSolve solve_first(const PlanningViews& views, LayerRatios& ratios,
                       const store::WindowedModel& model, const PlanRequest& request) {
  // A request with context 0 has left the size open and is planned for the default; the choice
  // matters because the cache's demand follows from it.
  const std::uint32_t tokens = request.context != 0 ? request.context : kPlannedContext;
  // The empty fields are filled in below in order of need: shape and candidates come from the
  // demands, and the solve takes both.
  FirstSolve out{.demands = model_demands(model.gguf, tokens, request.kv_type),
                 .shape = {},
                 .mode = schedule_mode(request.objective),
                 .list = {},
                 .solved = {}};
  out.shape = model_shape(out.demands);
  out.list = planning_candidates(views, out.demands, model.hash, request.objective, ratios);
  out.solved = scheduler::score_candidates(out.shape, out.list, out.mode, request.limit);
  return out;
}

// The backup of every stage, in the stages' order. The solves are independent: they run side by
// side, the process's solver taking one and helper processes the others.
std::vector<std::optional<std::pair<NodeId, scheduler::Placement>>> backups_of(
    const scheduler::Placement& placement, std::span<const scheduler::Candidate> list,
    const scheduler::ModelShape& shape, scheduler::ScheduleMode mode, scheduler::SolveLimit limit) {
  const std::size_t count = placement.stages.size();
  // Sized in full before any worker starts, so each result goes into its own slot, without a lock
  // and without the vector moving. A slot stays empty if no backup is found.
  std::vector<std::optional<std::pair<NodeId, scheduler::Placement>>> out(count);
  std::atomic<std::size_t> next{0};
  auto work = [&] {
    // The atomic counter hands each index to one worker, and a worker that draws a number past the
    // end stops. Slow solves thus do not hold up stages that another worker can take.
    for (std::size_t i = next++; i < count; i = next++)
      out[i] = scheduler::backup_plan_for(placement.stages[i], list, shape, mode, limit);
  };
  // There are no more workers than stages, cores or 8. The core count may be reported as 0 when it
  // is unknown, which is raised to 1.
  const std::size_t workers =
      std::min<std::size_t>({count, std::max(1u, std::thread::hardware_concurrency()), 8});
  std::vector<std::jthread> threads;
  // Counting starts at 1 because the calling thread does a worker's share itself. With one worker,
  // or no stages, no thread is started.
  for (std::size_t w = 1; w < workers; ++w) threads.emplace_back(work);
  work();
  return out;
}

}  // namespace

NodeId plan_source(const NodeId& self, const std::vector<NodeId>& members,
                   const std::map<NodeId, v1::Telemetry>& telemetry, const Bytes& model_hash) {
  const auto holds_whole = [&](const v1::Telemetry& t) {
    return std::any_of(t.held.begin(), t.held.end(), [&](const v1::HeldModel& h) {
      // A layer count of 0 means the total is not known, so such an entry does not prove a whole
      // copy even though 0 of 0 would satisfy the comparison.
      return h.hash == model_hash && h.layer_count != 0 && h.layers >= h.layer_count;
    });
  };
  // A list of held models not counted yet names nothing, which says nothing against the planner.
  const auto own = telemetry.find(self);
  // This needs evidence: the node's own telemetry must list the hash without a whole copy. Missing
  // telemetry, or a list without this model, leaves the planner as the source.
  const bool part_only = own != telemetry.end() && !holds_whole(own->second) &&
                         std::any_of(own->second.held.begin(), own->second.held.end(),
                                     [&](const v1::HeldModel& h) { return h.hash == model_hash; });
  if (!part_only) return self;
  // The first member in list order with a whole copy is chosen, so the same inputs give the same
  // source.
  for (const auto& id : members)
    if (auto t = telemetry.find(id); t != telemetry.end() && holds_whole(t->second)) return id;
  // No other member reports a whole copy either, so the planner remains the source with its part.
  return self;
}

Result<BuiltPlan> build_plan(const PlanningViews& views, LayerRatios& ratios,
                             const store::WindowedModel& model, const PlanRequest& request) {
  FirstSolve first = solve_first(views, ratios, model, request);
  const scheduler::ModelShape& shape = first.shape;
  const scheduler::ScheduleMode mode = first.mode;
  // This is a reference because improve_ring may replace the list. The backups below are then
  // solved over the same links as the final placement.
  std::vector<scheduler::Candidate>& list = first.list;
  auto& solved = first.solved;
  if (!solved) {
    // Only a model that does not fit carries the bytes the hint is about; a solve that ran out of
    // time has none, and a hint of "0.0 GiB more" would mislead.
    if (solved.error().kind != scheduler::SchedulerError::Kind::DoesNotFit)
      return fail(solved.error().text());
    return fail(fmt::format("{}; {}", solved.error().text(), fit_hint(views, solved.error())));
  }
  // The placement is moved out, so solved must not be read as a result from here on.
  scheduler::Placement placement = std::move(*solved);

  improve_ring(placement, list, shape, link_costs(views), request.objective, request.limit,
               active_fraction(first.demands));

  BuiltPlan out;
  const NodeId source = plan_source(views.self, views.members, views.telemetry,
                                    Bytes(model.hash.bytes.begin(), model.hash.bytes.end()));
  out.plan = plan_of_solution(model, placement, request, source);
  // Set on the main plan alone: plan_of_solution does not carry the count over, so the backup
  // plans do not receive it.
  out.plan.conversations = request.conversations;
  PlanRequest backup_request = request;
  // The backups have no version of their own and are carried within the plan that does.
  backup_request.version = 0;
  for (auto& backup : backups_of(placement, list, shape, mode, request.limit)) {
    // A stage without a backup is skipped, so the entries can be fewer than the stages and do not
    // line up with them by position. Each is found by the node it replaces, stored in gone.
    if (!backup) continue;
    v1::BackupPlan entry;
    v1::NodeId gone;
    gone.ed25519_public_key = Bytes(backup->first.bytes.begin(), backup->first.bytes.end());
    entry.gone = std::move(gone);
    entry.plan = plan_of_solution(model, backup->second, backup_request, source);
    out.plan.backups.push_back(std::move(entry));
  }
  // This has to follow the loop above, because it also sets the GPUs inside the backup plans just
  // added.
  assign_gpus(out.plan, views.devices);
  // The placement is used up here, after the plan and the backups have been made from it; the time
  // read on the next line is a separate field.
  out.left_out = std::move(placement.left_out);
  out.seconds_per_token = placement.seconds_per_token;
  return out;
}

std::optional<std::uint32_t> largest_conversations_that_fit(
    const PlanningViews& views, LayerRatios& ratios, const store::WindowedModel& model,
    std::uint32_t lo, std::uint32_t hi, std::uint32_t context_each, PlanRequest request) {
  // Whatever objective the caller set is replaced by the one of the mode, with latency for a mode
  // that is not known.
  request.objective = objective_of_mode(request.mode).value_or(0);
  // The range includes lo but not hi: with lo 2 and hi 8 the counts 7 down to 2 are tried.
  // Lowering the count inside the body keeps it from wrapping when lo is 0. Going down one at a
  // time finds the largest count without assuming that all smaller ones fit too.
  for (std::uint32_t count = hi; count > lo;) {
    --count;
    // Multiplied in 64 bits so that an oversized product is noticed. 40000 conversations of 131072
    // tokens are about 5.2 billion, beyond 32 bits, and the search goes on with a smaller count.
    const std::uint64_t context = std::uint64_t{count} * context_each;
    if (context > std::numeric_limits<std::uint32_t>::max()) continue;
    request.context = static_cast<std::uint32_t>(context);
    request.conversations = count;
    // Only whether a count fits matters here, and that is the first solve's answer.
    if (solve_first(views, ratios, model, request).solved) return count;
  }
  return std::nullopt;
}

bool same_suggestion(const std::optional<v1::PlanSuggestion>& a,
                     const std::optional<v1::PlanSuggestion>& b) {
  // Two empty suggestions are the same, and one of two is not; past this line both can be
  // dereferenced.
  if (!a || !b) return !a && !b;
  // A shared empty list lets the references below bind to something that outlives the expression.
  // A suggestion without a plan then compares like one without stages.
  static const std::vector<v1::Stage> kNone;
  const auto& sa = a->plan.has_value() ? a->plan->stages : kNone;
  const auto& sb = b->plan.has_value() ? b->plan->stages : kNone;
  if (sa.size() != sb.size()) return false;
  for (std::size_t i = 0; i < sa.size(); ++i)
    if (!same_stage(sa[i], sb[i])) return false;
  // The running figure counts too, so a suggestion is replaced when the present speed shifts, even
  // if the proposal has not changed.
  return within_five_percent(a->ms_per_token, b->ms_per_token) &&
         within_five_percent(a->current_ms_per_token, b->current_ms_per_token);
}

std::vector<scheduler::Candidate> unplanned_candidates(
    std::span<const scheduler::Candidate> candidates, std::span<const v1::PlacementPlan> plans) {
  // Nodes are collected as raw key bytes, which avoids turning the plans' wire ids into NodeIds. A
  // device that appears in a plan's backups alone still counts as unplanned.
  std::set<Bytes> planned;
  for (const auto& plan : plans) {
    for (const auto& s : plan.stages)
      if (s.node.has_value()) planned.insert(s.node->ed25519_public_key);
    for (const auto& r : plan.replicas)
      if (r.node.has_value()) planned.insert(r.node->ed25519_public_key);
  }
  std::vector<scheduler::Candidate> out;
  // The remaining candidates keep their order, and repeated entries in the input are not merged.
  for (const auto& c : candidates)
    if (!planned.contains(Bytes(c.node.bytes.begin(), c.node.bytes.end()))) out.push_back(c);
  return out;
}

}  // namespace tavrin::service::planner

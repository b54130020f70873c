/*
 * Works out which part of a placement plan this device runs and turns that part into the settings
 * its ring engine starts with. part_of_plan looks for the node among the stages, then among the
 * replicas, and fills in its layer windows, ring neighbours, GPU and role. ring_settings then
 * joins that part with the device's own inputs and resolves the neighbours' addresses, so plan and
 * part must belong together. The thread and memory functions supply the limits that the owner's
 * budget sets. No state is kept between calls.
 */
#include "tavrin/service/runs/part.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <set>

#include "tavrin/device/budget.hpp"
#include "tavrin/network/identity.hpp"
#include "tavrin/platform/system_facts.hpp"
#include "tavrin/service/planner/entries.hpp"

namespace tavrin::service::runs {

namespace {

// The sizes are compared first because std::equal walks the node's full length; a shorter key in
// the entry would be read past its end.
bool is_node(const v1::NodeId& entry, const NodeId& node) {
  return entry.ed25519_public_key.size() == node.bytes.size() &&
         std::equal(node.bytes.begin(), node.bytes.end(), entry.ed25519_public_key.begin());
}

// Both ends must match: a replica that covers only some of a stage's layers does not count as its
// replica.
template <class Entry>
bool same_window(const Entry& entry, const v1::Stage& stage) {
  return entry.layer_begin == stage.layer_begin && entry.layer_end == stage.layer_end;
}

// The node of the first replica whose window is the stage's.
std::optional<NodeId> replica_of(const v1::PlacementPlan& plan, const v1::Stage& stage) {
  // The first match decides. If it names no node, the empty id fails the length check in
  // plan_node_id and the result is none, even if a later replica has the same window.
  for (const auto& r : plan.replicas)
    if (same_window(r, stage)) return plan_node_id(r.node ? *r.node : v1::NodeId{});
  return std::nullopt;
}

// `index` is not checked here; callers pass one taken modulo the number of stages or found among
// them.
std::optional<NodeId> stage_node(const v1::PlacementPlan& plan, std::size_t index) {
  return plan_node_id(plan.stages[index].node ? *plan.stages[index].node : v1::NodeId{});
}

std::uint32_t layer_count(const v1::PlacementPlan& plan) {
  return plan.model ? plan.model->layer_count : 0;
}

// The nodes a token passes on its way round: a node that holds two windows is one of them.
std::uint32_t ring_nodes(const v1::PlacementPlan& plan) {
  // The set drops repeats: stages on nodes A, B and A give 2. Stages without a node are not
  // counted.
  std::set<Bytes> nodes;
  for (const auto& stage : plan.stages)
    if (stage.node) nodes.insert(stage.node->ed25519_public_key);
  return static_cast<std::uint32_t>(nodes.size());
}

// The part with what its ring runs with, as the plan sets it.
PlanPart with_ring_of(const v1::PlacementPlan& plan, PlanPart part) {
  part.conversations = std::max<std::uint32_t>(plan.conversations, 1);
  part.ring_nodes = ring_nodes(plan);
  part.standby_waits = plan.edge == 0 && plan.standby_waits;
  return part;
}

PlanPart whole_model_head(const v1::PlacementPlan& plan, std::uint32_t gpu,
                          std::uint32_t gpu_layers) {
  PlanPart part;
  // One entry longer than the layer count: with 32 layers the window is 0..33. It is the same
  // range that stage_windows gives a sole stage.
  part.windows = {{0, layer_count(plan) + 1}};
  part.gpu = gpu;
  part.gpu_layers = gpu_layers;
  part.head = true;
  return part;
}

}  // namespace

std::optional<NodeId> plan_node_id(const v1::NodeId& node) {
  if (node.ed25519_public_key.size() != 32) return std::nullopt;
  auto id = network::node_id_from_bytes(node.ed25519_public_key);
  if (!id) return std::nullopt;
  return *id;
}

// With edge 0 the first stage also takes the entry after the last layer. For 32 layers in stages
// 0..16 and 16..32, stage 0 gets 0..16 and 32..33, and stage 1 gets 16..32. With any other edge
// each stage gets just its own window. An index out of range throws, through at().
std::vector<LayerWindow> stage_windows(const v1::PlacementPlan& plan, std::size_t index) {
  const auto& s = plan.stages.at(index);
  const std::uint32_t n = layer_count(plan);
  if (plan.edge == 0 && plan.stages.size() == 1) return {{0, n + 1}};
  if (plan.edge == 0 && index == 0) return {{s.layer_begin, s.layer_end}, {n, n + 1}};
  return {{s.layer_begin, s.layer_end}};
}

// A stage takes precedence over a replica, and the first entry that names the node decides. None
// means that the node has nothing to run under this plan.
std::optional<PlanPart> part_of_plan(const v1::PlacementPlan& plan, const NodeId& node) {
  const std::size_t n = plan.stages.size();
  for (std::size_t i = 0; i < n; ++i) {
    const auto& s = plan.stages[i];
    if (!s.node || !is_node(*s.node, node)) continue;
    // A sole stage with edge 0 runs the whole model, so its neighbours are left unset and
    // ring_settings points `next` back at the node itself.
    if (n == 1 && plan.edge == 0)
      return with_ring_of(plan, whole_model_head(plan, s.gpu, s.gpu_layers));
    PlanPart part;
    part.windows = stage_windows(plan, i);
    // The stages form a ring. With n = 3 and i = 0, before is (0 + 3 - 1) % 3 = 2 and after is 1;
    // adding n first keeps the unsigned subtraction from wrapping round.
    const std::size_t before = (i + n - 1) % n, after = (i + 1) % n;
    part.prev = stage_node(plan, before);
    part.prev_replica = replica_of(plan, plan.stages[before]);
    part.next = stage_node(plan, after);
    part.next_replica = replica_of(plan, plan.stages[after]);
    part.replica = replica_of(plan, s);
    part.gpu = s.gpu;
    part.gpu_layers = s.gpu_layers;
    part.head = i == 0 && plan.edge == 0;
    return with_ring_of(plan, std::move(part));
  }
  for (const auto& r : plan.replicas) {
    if (!r.node || !is_node(*r.node, node)) continue;
    const auto k = std::find_if(plan.stages.begin(), plan.stages.end(),
                                [&](const v1::Stage& s) { return same_window(r, s); });
    // A replica whose window is no stage's has nothing to mirror; the search ends here without
    // trying further replicas.
    if (k == plan.stages.end()) return std::nullopt;
    if (n == 1 && plan.edge == 0)
      return with_ring_of(plan, whole_model_head(plan, r.gpu, r.gpu_layers));
    const auto i = static_cast<std::size_t>(k - plan.stages.begin());
    const std::size_t before = (i + n - 1) % n, after = (i + 1) % n;
    PlanPart part;
    // A replica takes the windows and neighbours of the stage it mirrors, but keeps its own GPU
    // settings.
    part.windows = stage_windows(plan, i);
    part.mirrors = stage_node(plan, i);
    part.prev = stage_node(plan, before);
    part.prev_replica = replica_of(plan, plan.stages[before]);
    part.next = stage_node(plan, after);
    part.next_replica = replica_of(plan, plan.stages[after]);
    part.gpu = r.gpu;
    part.gpu_layers = r.gpu_layers;
    part.is_replica = true;
    return with_ring_of(plan, std::move(part));
  }
  return std::nullopt;
}

// Lists whom this part takes ring links from, each node once and never itself. In a small ring the
// mirrored node and the previous one can be the same, which the search in `out` catches.
std::vector<NodeId> accepted_peers(const PlanPart& part, const NodeId& self) {
  std::vector<NodeId> out;
  for (const auto& id : {part.mirrors, part.prev, part.prev_replica})
    if (id && *id != self && std::find(out.begin(), out.end(), *id) == out.end())
      out.push_back(*id);
  return out;
}

std::string_view role_word(const PlanPart& part) {
  if (part.head) return "head";
  return part.is_replica ? "replica" : "stage";
}

// Writes windows as "[0..16, 32..33]", where each end is exclusive.
std::string windows_text(const std::vector<LayerWindow>& windows) {
  std::string out = "[";
  for (std::size_t i = 0; i < windows.size(); ++i)
    out += fmt::format("{}{}..{}", i == 0 ? "" : ", ", windows[i].begin, windows[i].end);
  return out + "]";
}

// An empty text means f16, and none means an unknown name, which leaves the choice to the caller:
// ring_settings falls back to 0.
std::optional<std::uint8_t> kv_cache_type_code(std::string_view text) {
  if (text.empty() || text == "f16") return 0;
  if (text == "q8" || text == "q8_0") return 1;
  if (text == "q4" || text == "q4_0") return 2;
  return std::nullopt;
}

std::uint32_t engine_thread_count(const std::optional<v1::Budget>& budget) {
  const std::uint64_t n = platform::logical_processors();
  // The clamp turns a count of 0 into 1 and keeps a huge one from being cut off by the narrowing.
  const auto cores = static_cast<std::uint32_t>(std::clamp<std::uint64_t>(n, 1, UINT32_MAX));
  return device::offered_cores(budget, cores);
}

std::uint64_t engine_memory_allowance(const std::optional<v1::Budget>& budget, bool on_gpu,
                                      std::uint64_t total_memory, std::uint64_t largest_gpu_memory,
                                      const std::tm& local) {
  const std::uint64_t offered = device::memory_offered_at(budget, total_memory, local);
  // Must come before the overhead is added: part_refusal recognises an owner who offers nothing by
  // an allowance of exactly 0.
  if (offered == 0) return 0;
  return offered + kEngineOverhead + (on_gpu ? largest_gpu_memory : 0);
}

std::uint64_t engine_memory_allowance(const std::optional<v1::Budget>& budget, bool on_gpu,
                                      std::uint64_t largest_gpu_memory) {
  const std::time_t now = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
  std::tm local{};
  // localtime_r fills the caller's own buffer, so threads calling this at once do not share a
  // result.
  localtime_r(&now, &local);
  return engine_memory_allowance(budget, on_gpu, platform::memory_total_bytes(), largest_gpu_memory,
                                 local);
}

Result<ring::RingSettings> ring_settings(const v1::PlacementPlan& plan, const PlanPart& part,
                                         const NodeId& self, const EngineInputs& inputs,
                                         const ResolvePeer& resolve) {
  ring::RingSettings s;
  s.model = inputs.model;
  s.engine = inputs.engine;
  s.layers = part.windows;
  // The same rule as in engine_setup_of, as is the cap on GPU layers below; if they differed,
  // part_change would compare a setup that the engine does not run with.
  s.max_tokens = plan.context == 0 ? kDefaultContext : plan.context;
  s.threads = inputs.threads;
  s.kv = kv_cache_type_code(plan.kv_cache).value_or(0);
  s.parallel = std::max<std::uint32_t>(part.conversations, 1);
  // The head keeps as many groups of answers as the nodes a token passes, one at work on each
  // node at a time.
  s.stages = part.ring_nodes;
  s.gpu = part.gpu;
  // The cap wins over the plan: 20 planned layers under a cap of 12 give 12, and a cap of 0 leaves
  // none on the GPU.
  s.gpu_layers = std::min(part.gpu_layers, inputs.gpu_layer_cap);
  // A part without a GPU runs on the processor even in the GPU build, whose engine would otherwise
  // put every layer on every GPU it has.
  if (part.gpu == 0) s.backend = 1;
  s.gpu_name = inputs.gpu_name;
  s.processor_speed = inputs.processor_speed;
  s.gpu_speed = part.gpu != 0 ? inputs.gpu_speed : 0;
  // apply_locked passes 0 here in builds that leave their engines unlimited.
  s.memory_limit = inputs.memory_allowance;
  s.work = inputs.work;
  s.prev = accepted_peers(part, self);
  s.relay = inputs.relays;
  s.mirror_only = part.is_replica;
  s.waiting_standby = part.standby_waits;
  // A neighbour the part does not have is a success without an address; only a failed resolve ends
  // the settings with an error.
  auto address = [&](const std::optional<NodeId>& id) -> Result<std::optional<network::PeerAddr>> {
    if (!id) return std::optional<network::PeerAddr>{};
    auto a = resolve(*id);
    if (!a) return std::unexpected(a.error());
    return std::optional<network::PeerAddr>(*a);
  };
  auto next = address(part.next);
  if (!next) return std::unexpected(next.error());
  // Without a next node the ring leads back to this node, with no direct address given.
  s.next = next->value_or(network::PeerAddr{self, {}});
  auto next_replica = address(part.next_replica);
  if (!next_replica) return std::unexpected(next_replica.error());
  s.next_replica = *next_replica;
  auto replica = address(part.replica);
  if (!replica) return std::unexpected(replica.error());
  s.replica = *replica;
  return s;
}

// Looks only at the names, so it can be true where part_of_plan finds no part, as for a replica
// whose window matches no stage.
bool plan_names_node(const v1::PlacementPlan& plan, const NodeId& node) {
  auto is = [&](const protocol::Optional<v1::NodeId>& n) { return planner::entry_names(n, node); };
  return std::any_of(plan.stages.begin(), plan.stages.end(),
                     [&](const v1::Stage& s) { return is(s.node); }) ||
         std::any_of(plan.replicas.begin(), plan.replicas.end(),
                     [&](const v1::Replica& r) { return is(r.node); });
}

}  // namespace tavrin::service::runs

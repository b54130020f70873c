/*
 * Turns a placement and its backups into a plan message and reads such a message back. Writing
 * uses one routine for the main plan and for the plan inside each backup, so both carry the same
 * settings. Reading checks every member key and layer window on the way and returns the first
 * problem as an error that says which part of the plan it concerns, so a caller gets either a
 * complete result or none.
 */
#include "tavrin/scheduler/plan.hpp"

#include <fmt/format.h>

namespace tavrin::scheduler {
namespace {

constexpr std::size_t kNodeKeyBytes = 32;

v1::NodeId wire_node(const NodeId& node) {
  v1::NodeId n;
  n.ed25519_public_key = Bytes(node.bytes.begin(), node.bytes.end());
  return n;
}

// Backups are left to placement_to_plan, which calls this once for the main placement and once for
// each backup; the inner plans therefore never hold backups of their own.
v1::PlacementPlan plan_without_backups(const Placement& placement, const PlanSettings& settings) {
  v1::PlacementPlan plan;
  plan.version = settings.version;
  plan.model = settings.model;
  plan.mode = settings.mode;
  for (const auto& s : placement.stages) {
    v1::Stage stage;
    stage.node = wire_node(s.node);
    stage.layer_begin = s.layer_begin;
    stage.layer_end = s.layer_end;
    stage.backend = v1::BACKEND_UNSPECIFIED;
    stage.gpu = 0;
    stage.gpu_layers = s.gpu_layers;
    stage.disk_bytes = s.disk_bytes;
    plan.stages.push_back(std::move(stage));
  }
  for (const auto& r : placement.replicas) {
    v1::Replica replica;
    replica.node = wire_node(r.node);
    replica.layer_begin = r.layer_begin;
    replica.layer_end = r.layer_end;
    replica.gpu = 0;
    replica.gpu_layers = r.gpu_layers;
    plan.replicas.push_back(std::move(replica));
  }
  // The first stage's member becomes the source. Without stages the field stays unset, which
  // placement_from_plan accepts.
  if (!placement.stages.empty()) plan.source = wire_node(placement.stages.front().node);
  plan.context = settings.context;
  // Seconds become milliseconds, 0.25 giving 250. Narrowing to float means that a value read back
  // may differ in its last digits.
  plan.estimated_ms_per_token = static_cast<float>(placement.seconds_per_token * 1000.0);
  plan.kv_cache = settings.kv_cache;
  plan.edge = 0;
  plan.ring = 0;
  plan.conversations = 1;
  plan.standby_waits = settings.standby_waits;
  return plan;
}

Result<NodeId> read_node(const protocol::Optional<v1::NodeId>& node, std::string_view what) {
  if (!node.has_value()) return fail(fmt::format("the plan's {} names no member", what));
  const Bytes& key = node->ed25519_public_key;
  // The copy below writes as many bytes as the key holds, so the length has to be settled first.
  if (key.size() != kNodeKeyBytes) {
    return fail(fmt::format("the plan's {} names a member key of {} bytes (a key has 32)", what,
                            key.size()));
  }
  NodeId id;
  std::copy(key.begin(), key.end(), id.bytes.begin());
  return id;
}

// An empty window such as 5 to 5 passes, while 7 to 5 is refused. Windows that pass can be
// measured as end minus begin without wrapping below zero.
Result<void> check_window(std::uint32_t begin, std::uint32_t end, std::string_view what) {
  if (end < begin)
    return fail(
        fmt::format("the plan's {} ends at layer {} before it begins at {}", what, end, begin));
  return {};
}

// The prefix in where makes errors point at the right plan: "backup 2 " with i = 0 yields "the
// plan's backup 2 stage 0 names no member", and an empty prefix yields "the plan's stage 0". Only
// stages, replicas and the time estimate are read here, so backups nested inside a backup's plan
// are ignored and reading never recurses.
Result<Placement> read_placement(const v1::PlacementPlan& plan, std::string_view where) {
  Placement placement;
  for (std::size_t i = 0; i < plan.stages.size(); ++i) {
    const auto& s = plan.stages[i];
    const std::string what = fmt::format("{}stage {}", where, i);
    auto node = read_node(s.node, what);
    if (!node) return std::unexpected(node.error());
    if (auto ok = check_window(s.layer_begin, s.layer_end, what); !ok)
      return std::unexpected(ok.error());
    placement.stages.push_back({.node = std::move(*node),
                                .layer_begin = s.layer_begin,
                                .layer_end = s.layer_end,
                                .disk_bytes = s.disk_bytes,
                                .gpu_layers = s.gpu_layers});
  }
  for (std::size_t i = 0; i < plan.replicas.size(); ++i) {
    const auto& r = plan.replicas[i];
    const std::string what = fmt::format("{}replica {}", where, i);
    auto node = read_node(r.node, what);
    if (!node) return std::unexpected(node.error());
    if (auto ok = check_window(r.layer_begin, r.layer_end, what); !ok)
      return std::unexpected(ok.error());
    placement.replicas.push_back({.node = std::move(*node),
                                  .layer_begin = r.layer_begin,
                                  .layer_end = r.layer_end,
                                  .gpu_layers = r.gpu_layers});
  }
  placement.seconds_per_token = static_cast<double>(plan.estimated_ms_per_token) / 1000.0;
  return placement;
}

}  // namespace

v1::PlacementPlan placement_to_plan(const Placement& placement,
                                    std::span<const PlacementBackup> backups,
                                    const PlanSettings& settings) {
  v1::PlacementPlan plan = plan_without_backups(placement, settings);
  // Each pair holds the member that is gone and the placement to use without it.
  for (const auto& [gone, without] : backups) {
    v1::BackupPlan backup;
    backup.gone = wire_node(gone);
    backup.plan = plan_without_backups(without, settings);
    plan.backups.push_back(std::move(backup));
  }
  return plan;
}

Result<PlanPlacement> placement_from_plan(const v1::PlacementPlan& plan) {
  PlanPlacement out;
  auto placement = read_placement(plan, "");
  if (!placement) return std::unexpected(placement.error());
  out.placement = std::move(*placement);
  // A plan may leave out its source, and out.source then keeps its initial state; a source that is
  // present must hold a valid key.
  if (plan.source.has_value()) {
    auto source = read_node(plan.source, "source");
    if (!source) return std::unexpected(source.error());
    out.source = std::move(*source);
  }
  for (std::size_t i = 0; i < plan.backups.size(); ++i) {
    const auto& b = plan.backups[i];
    const std::string where = fmt::format("backup {} ", i);
    auto gone = read_node(b.gone, where + "gone member");
    if (!gone) return std::unexpected(gone.error());
    // Has to come before b.plan is dereferenced below.
    if (!b.plan.has_value()) return fail(fmt::format("the plan's backup {} holds no plan", i));
    auto without = read_placement(*b.plan, where);
    if (!without) return std::unexpected(without.error());
    out.backups.emplace_back(std::move(*gone), std::move(*without));
  }
  return out;
}

}  // namespace tavrin::scheduler

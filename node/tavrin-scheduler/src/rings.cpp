/*
 * Splits the candidates into separate rings, each able to hold the layers that follow the head's
 * own. A pool of candidate indices shrinks from pass to pass: the first member gathers nearby
 * members of different owners, and score_candidates then plans a ring from them. Layer numbers are
 * shifted afterwards and the head is put in front as the first stage.
 */
#include "tavrin/scheduler/rings.hpp"

#include <numeric>

#include "tavrin/scheduler/orderings.hpp"
#include "tavrin/scheduler/placement.hpp"

namespace tavrin::scheduler {

RingPlans plan_placement(const ModelShape& shape, const NodeId& head_node,
                         std::uint32_t head_layers, std::span<const Candidate> candidates,
                         const LinkSeconds& link, double max_link_seconds,
                         const std::map<std::string, std::string>& owners, ScheduleMode mode,
                         SolveLimit limit) {
  RingPlans out;
  // Also keeps the unsigned subtraction below from wrapping.
  if (shape.layer_count <= head_layers) return out;

  ModelShape reduced = shape;
  reduced.input_bytes = 0;
  reduced.output_bytes = 0;
  reduced.layer_count = shape.layer_count - head_layers;
  const std::uint64_t needed = saturating_mul(bytes_per_layer(reduced), reduced.layer_count);

  std::vector<std::size_t> pool(candidates.size());
  std::iota(pool.begin(), pool.end(), std::size_t{0});
  sort_by_usable_memory(candidates, pool);
  OwnerRule owner_rule(owners);

  while (!pool.empty()) {
    const Candidate& first = candidates[pool.front()];
    owner_rule.start_group();
    std::vector<std::size_t> group;  // positions in `pool`
    for (std::size_t i = 0; i < pool.size(); ++i) {
      const Candidate& c = candidates[pool[i]];
      // The order matters: owner_is_new also records the owner, so a distant member must not reach
      // it and use up its owner's place.
      const bool near = i == 0 || link(first, c) <= max_link_seconds;
      if (near && owner_rule.owner_is_new(c.node)) group.push_back(i);
    }

    std::uint64_t sum = 0;
    std::size_t count = 0;
    // F is always taken, so every pass removes at least one member from the pool.
    while (count < group.size() && (count == 0 || sum < needed)) {
      sum = saturating_add(sum, usable_memory(candidates[pool[group[count]]]));
      ++count;
    }
    // Only the first member goes; its neighbours may still form a ring around another.
    if (sum < needed) {
      out.left_out.push_back({first.node, LeftOutReason::NotPlaced});
      pool.erase(pool.begin());
      continue;
    }

    // If 3 members reach the needed bytes, up to 6 are offered to the planner.
    group.resize(std::min(group.size(), 2 * count));
    std::vector<Candidate> chosen;
    std::vector<bool> leaves(pool.size(), false);
    for (std::size_t i : group) {
      chosen.push_back(candidates[pool[i]]);
      leaves[i] = true;
    }
    std::vector<std::size_t> rest;
    for (std::size_t i = 0; i < pool.size(); ++i) {
      if (!leaves[i]) rest.push_back(pool[i]);
    }
    pool = std::move(rest);

    auto placed = score_candidates(reduced, chosen, mode, limit);
    if (!placed) {
      for (const Candidate& c : chosen) out.left_out.push_back({c.node, LeftOutReason::NotPlaced});
      continue;
    }
    Placement ring = std::move(*placed);
    for (auto& st : ring.stages) {
      // Shift before the head's stage is inserted, or its window would move too. With 4 head
      // layers, 0-10 becomes 4-14.
      st.layer_begin += head_layers;
      st.layer_end += head_layers;
    }
    for (auto& r : ring.replicas) {
      r.layer_begin += head_layers;
      r.layer_end += head_layers;
    }
    ring.stages.insert(ring.stages.begin(), PlannedStage{head_node, 0, head_layers, 0, 0});
    out.rings.push_back(std::move(ring));
  }
  return out;
}

}  // namespace tavrin::scheduler

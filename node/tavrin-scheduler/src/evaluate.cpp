// The scheduler's entry: one device alone against the program, disk streaming as a retry, members
// that may only mirror, and the backup plan of a stage.
#include <algorithm>
#include <set>
#include <string>

#include "tavrin/scheduler/orderings.hpp"
#include "tavrin/scheduler/placement.hpp"

namespace tavrin::scheduler {

namespace {

// The error is read only when the result holds none of its value, so a successful placement
// answers false for every kind.
bool is_error(const Scheduled<SolvedPlacement>& r, SchedulerError::Kind kind) {
  return !r && r.error().kind == kind;
}

}  // namespace

// Weighs two ways to run the model: whole on the best single device, or split by solve_placement
// over the members that can hold a layer. The split is taken only when its token time plus fetch
// cost is strictly lower, or when no single device holds the model. Fails only when both ways give
// nothing.
Scheduled<SolvedPlacement> choose_placement(const ModelShape& shape,
                                            std::span<const Candidate> cands, ScheduleMode mode,
                                            SolveLimit limit) {
  const std::uint32_t L = shape.layer_count;
  const std::uint64_t B = model_bytes(shape);
  // A shape without layers, or without bytes in them, is not planned.
  if (bytes_per_layer(shape) == 0 || L == 0)
    return std::unexpected(SchedulerError::invalid_problem());

  std::vector<LeftOut> too_small;
  std::vector<Candidate> able;
  // offered_all counts every candidate and goes into the error a caller sees; offered_able leaves
  // out the members that are too small and decides whether the program is worth running.
  std::uint64_t offered_all = 0, offered_able = 0;
  for (const Candidate& c : cands) {
    offered_all = saturating_add(offered_all, usable_memory(c));
    // One layer without the head's extra bytes is the least a stage can be, so a member that fails
    // here could not hold any window.
    if (fit_on_device(shape, c, 1, false).fits) {
      able.push_back(c);
      offered_able = saturating_add(offered_able, usable_memory(c));
    } else {
      too_small.push_back({c.node, LeftOutReason::TooSmall});
    }
  }

  // Best single device: least time plus fetch cost; the earlier one on equal values.
  std::optional<std::size_t> single;
  double single_t = 0, single_f = 0;
  std::uint32_t single_gpu = 0;
  // With fewer than two able members there is nothing to spread over, and the mode falls back to
  // the single-device search.
  const bool every_device = mode == ScheduleMode::EveryDevice && able.size() >= 2;
  if (!every_device) {
    for (std::size_t i = 0; i < able.size(); ++i) {
      const Candidate& c = able[i];
      const DeviceFit fit = fit_on_device(shape, c, L, true);
      if (!fit.fits) continue;
      // Prices all layers on the processor, then corrects those on the GPU. With 10 layers, 0.03 s
      // on the processor, 0.01 s on the GPU and 6 GPU layers: 0.3 - 0.12 = 0.18 s.
      const double t =
          c.cpu_seconds_per_layer * L +
          (c.has_gpu() ? (c.gpu_seconds_per_layer - c.cpu_seconds_per_layer) * fit.gpu_layers : 0);
      // Fetching counts at a thousandth of its duration. With 8e9 bytes, 0.75 of them held and
      // 1e-8 s per byte, the fetch lasts 20 s and adds 0.02.
      const double f = (1.0 - clamped_held_fraction(c)) * double(B) * c.seconds_per_byte / 1000;
      if (!single || total_less(t + f, single_t + single_f)) {
        single = i;
        single_t = t;
        single_f = f;
        single_gpu = fit.gpu_layers;
      }
    }
  }

  // Needs `single` to be set. Other able members that could also run the whole model, head
  // included, become replicas of 0:L; the rest are left out as NotPlaced.
  auto single_placement = [&]() {
    SolvedPlacement out;
    Placement& p = out.placement;
    p.stages.push_back({able[*single].node, 0, L, 0, single_gpu});
    p.left_out = too_small;
    for (std::size_t i = 0; i < able.size(); ++i) {
      if (i == *single) continue;
      const DeviceFit fit = fit_on_device(shape, able[i], L, true);
      if (fit.fits) {
        p.replicas.push_back({able[i].node, 0, L, fit.gpu_layers});
      } else {
        p.left_out.push_back({able[i].node, LeftOutReason::NotPlaced});
      }
    }
    p.seconds_per_token = single_t;
    out.fetch_seconds = single_f;
    return out;
  };

  // A device that has nothing to fetch is taken at once, without spending solver time on a
  // comparison.
  if (single && single_f == 0) return single_placement();

  // The program cannot place a model that the able candidates' memory cannot hold; it is run
  // then only for its disk-streaming retry below.
  const bool enough_memory = offered_able >= B;
  // This error stands while the program has not run. Its offered amount of 0 never reaches the
  // caller: it is replaced by offered_all below.
  Scheduled<SolvedPlacement> program = std::unexpected(SchedulerError::does_not_fit(B, 0));
  if (enough_memory && !able.empty()) program = solve_placement(shape, able, mode, false, limit);

  if (single) {
    // The program must be strictly better; a single device whose time is not a number never
    // beats a program that found a placement.
    const bool program_wins =
        program && total_less(program->placement.seconds_per_token + program->fetch_seconds,
                              single_t + single_f);
    if (!program_wins) return single_placement();
  } else {
    const bool any_streams = std::any_of(
        able.begin(), able.end(), [](const Candidate& c) { return c.disk_seconds_per_byte > 0; });
    // Only a lack of memory leads to the streaming retry. Running out of time or an invalid
    // problem is returned as it is, since streaming would not cure either.
    if (!enough_memory || is_error(program, SchedulerError::Kind::DoesNotFit)) {
      if (any_streams) {
        program = solve_placement(shape, able, mode, true, limit);
      } else {
        program = std::unexpected(SchedulerError::does_not_fit(B, 0));
      }
    }
    if (!program) {
      SchedulerError e = program.error();
      if (e.kind == SchedulerError::Kind::DoesNotFit)
        e = SchedulerError::does_not_fit(B, offered_all);
      return std::unexpected(e);
    }
  }

  // The program saw only the able members, so those too small are added here, ahead of its own.
  // single_placement adds them itself.
  std::vector<LeftOut> left_out = too_small;
  left_out.insert(left_out.end(), program->placement.left_out.begin(),
                  program->placement.left_out.end());
  program->placement.left_out = std::move(left_out);
  return program;
}

// Places the stages with the members that may hold one, then hands each replica_only member, in
// input order, the first stage it can hold that has no such mirror yet.
Scheduled<Placement> score_candidates(const ModelShape& shape, std::span<const Candidate> input,
                                      ScheduleMode mode, SolveLimit limit) {
  // A member listed twice is counted once: the first entry stands for it.
  std::vector<Candidate> cands;
  std::set<NodeId> seen;
  for (const Candidate& c : input) {
    if (seen.insert(c.node).second) cands.push_back(c);
  }

  std::vector<Candidate> stage_able, mirrors;
  for (const Candidate& c : cands) (c.replica_only ? mirrors : stage_able).push_back(c);
  // Mirrors add nothing to the memory on offer: if the other members cannot hold the model, the
  // call fails however large the mirrors are.
  auto chosen = choose_placement(shape, stage_able, mode, limit);
  if (!chosen) return std::unexpected(chosen.error());
  Placement placement = std::move(chosen->placement);
  if (mirrors.empty()) return placement;

  std::vector<bool> taken(placement.stages.size(), false);
  for (const Candidate& q : mirrors) {
    if (!fit_on_device(shape, q, 1, false).fits) {
      placement.left_out.push_back({q.node, LeftOutReason::TooSmall});
      continue;
    }
    bool found = false;
    for (std::size_t si = 0; si < placement.stages.size() && !found; ++si) {
      if (taken[si]) continue;
      const PlannedStage& st = placement.stages[si];
      // The subtraction is unsigned: a window 8:5 would otherwise give 4294967293 layers rather
      // than 0.
      const std::uint32_t len = st.layer_end < st.layer_begin ? 0 : st.layer_end - st.layer_begin;
      // The first stage is the head, so its mirror must also have room for the input and output
      // parts.
      const DeviceFit fit = fit_on_device(shape, q, len, si == 0);
      if (!fit.fits) continue;
      auto same = std::find_if(
          placement.replicas.begin(), placement.replicas.end(), [&](const PlannedReplica& r) {
            return r.layer_begin == st.layer_begin && r.layer_end == st.layer_end;
          });
      // A mirror takes the place of an able member that replicates the same window, and that
      // member is then listed as left out. Its node is copied before the erase, which invalidates
      // `same`.
      if (same != placement.replicas.end()) {
        placement.left_out.push_back({same->node, LeftOutReason::NotPlaced});
        placement.replicas.erase(same);
      }
      placement.replicas.push_back({q.node, st.layer_begin, st.layer_end, fit.gpu_layers});
      // Keeps a later mirror from pushing this one out of the window.
      taken[si] = true;
      found = true;
    }
    if (!found) placement.left_out.push_back({q.node, LeftOutReason::NotPlaced});
  }
  // Mirrors were appended at the end; sorting restores the ascending layer_begin that Placement
  // promises.
  sort_by_layer_begin(placement.replicas);
  return placement;
}

// Plans the whole model again without the stage's member, so each call can cost a full solve. The
// result is keyed by the member that goes; any scheduling error becomes an empty result.
std::optional<std::pair<NodeId, Placement>> backup_plan_for(const PlannedStage& stage,
                                                            std::span<const Candidate> cands,
                                                            const ModelShape& shape,
                                                            ScheduleMode mode, SolveLimit limit) {
  std::vector<Candidate> rest;
  for (const Candidate& c : cands) {
    if (c.node != stage.node) rest.push_back(c);
  }
  auto placement = score_candidates(shape, rest, mode, limit);
  if (!placement) return std::nullopt;
  return std::make_pair(stage.node, std::move(*placement));
}

}  // namespace tavrin::scheduler

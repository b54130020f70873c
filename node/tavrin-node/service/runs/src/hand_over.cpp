// The decisions of applying a plan to the part that runs now (see hand_over.hpp).
#include "tavrin/service/runs/hand_over.hpp"

#include <algorithm>

#include "tavrin/service/runs/drain.hpp"
#include "tavrin/service/runs/part.hpp"

namespace tavrin::service::runs {

EngineSetup engine_setup_of(const v1::PlacementPlan& plan, const PlanPart& part,
                            std::uint32_t gpu_cap) {
  EngineSetup s;
  if (plan.model) s.model_hash = plan.model->blake3;
  s.windows = part.windows;
  s.kv_cache = plan.kv_cache;
  s.gpu = part.gpu;
  s.gpu_layers = std::min(part.gpu_layers, gpu_cap);
  s.context = plan.context == 0 ? kDefaultContext : plan.context;
  return s;
}

PartChange part_change(const RunningPart& now, const NextPart& next) {
  const bool same_setup = now.engine && next.engine && now.engine->same_setup(*next.engine);
  // The part stays as it runs only on an engine set up as the new plan needs it (its context, its
  // cache type, the device's threads and memory, ...); without an engine there is none to compare.
  if (now.part && next.part && *now.part == *next.part && now.model_hash == next.model_hash &&
      (same_setup || !now.engine || !next.engine))
    return PartChange::versions;
  if (!next.part) return PartChange::stop;
  if (same_setup) return PartChange::same_engine;
  // Without an engine handed on there is no memory to wait for.
  if (!now.engine || next.fits_beside) return PartChange::beside;
  return PartChange::after_old;
}

std::chrono::seconds drain_limit(PartChange change, bool neighbour_gone) {
  if (change != PartChange::after_old) return kDrainLimit;
  return neighbour_gone ? std::chrono::seconds(0) : kShortDrainLimit;
}

std::optional<std::string> part_refusal(const v1::PlacementPlan& plan,
                                        std::uint64_t memory_allowance, bool same_engine,
                                        bool has_store) {
  if (!plan.model) return "the plan names no model";
  if (plan.model->blake3.size() != 32) return "a model hash";
  if (memory_allowance == 0) return std::string(kNoMemoryOffered);
  if (!same_engine && !has_store) return "this device has no model store";
  return std::nullopt;
}

}  // namespace tavrin::service::runs

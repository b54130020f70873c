#pragma once
// The decisions of applying a plan to the part that runs now, apart from engines, stores and
// clocks: what becomes of the running part (only its versions change, it stops, it is wired to the
// new ring on the same engine, or it is handed on to a new engine that starts beside it or after
// it), how long the answers of a part handed on are kept, and why the new part cannot start. The
// plan follower feeds them the parts and engine setups and carries out what they say.
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "tavrin/v1/plan.hpp"

#include "tavrin/common/encoding.hpp"
#include "tavrin/service/runs/run_state.hpp"

namespace tavrin::service::runs {

inline constexpr std::string_view kNoMemoryOffered = "this device's budget offers no memory now";

// The setup of the engine that the plan's part needs, but for what the device adds (its threads
// and memory allowance): the model, the windows, the cache type, the context (kDefaultContext when
// the plan names none), and the GPU layers lowered to `gpu_cap`.
EngineSetup engine_setup_of(const v1::PlacementPlan& plan, const PlanPart& part,
                            std::uint32_t gpu_cap);

// What becomes of the running part when a plan comes.
enum class PartChange {
  versions,     // the same part of the same model on an engine set up as it was: only the versions
                // change
  stop,         // the plan gives this device no part: the engine goes once the answers have ended
  same_engine,  // the new part runs on the running engine, wired to the new ring
  beside,       // a new engine starts while the answers of the part handed on end beside it
  after_old,    // the new engine needs the old one's memory: it starts once those answers ended
};

// What runs now: the part, its model's hash and its engine's setup (none: no engine runs).
struct RunningPart {
  const std::optional<PlanPart>& part;
  const Bytes& model_hash;
  const EngineSetup* engine = nullptr;
};
// What the plan asks: the part (none: the plan gives this device none), its model's hash and the
// setup of the engine it needs (with a part); `fits_beside`: the running engine may go on beside
// the new one (the same model file, and both within the owner's offer).
struct NextPart {
  const std::optional<PlanPart>& part;
  const Bytes& model_hash;
  const EngineSetup* engine = nullptr;
  bool fits_beside = false;
};
PartChange part_change(const RunningPart& now, const NextPart& next);

// How long the answers of the part handed on are kept: kDrainLimit while the new part runs, the
// short bound while it waits for them, and none when a node their ring passes through is gone
// (`neighbour_gone`, asked only when the new part waits).
std::chrono::seconds drain_limit(PartChange change, bool neighbour_gone);

// Why the new part cannot start, in the order the application finds it: the plan names no model,
// or not by a hash of 32 bytes; the owner offers no memory now (an engine would run without a
// limit); or a new engine needs the model's layers and this device has no store. None when it can.
std::optional<std::string> part_refusal(const v1::PlacementPlan& plan,
                                        std::uint64_t memory_allowance, bool same_engine,
                                        bool has_store);

}  // namespace tavrin::service::runs

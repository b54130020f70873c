#pragma once
// Placing one model over a list of candidates: the mixed-integer program, the choice between one
// device and the program, members that may only mirror, and the backup plan of a stage.
#include <expected>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "tavrin/scheduler/types.hpp"

namespace tavrin::scheduler {

// The program's answer, one entry per candidate of the list it was given, in that order.
struct ProgramSolution {
  std::vector<std::uint32_t> layers;
  std::vector<std::uint32_t> gpu_layers;
  std::vector<std::uint64_t> disk_bytes;
  std::size_t head = 0;
  double seconds_per_token = 0;
};

struct SolvedPlacement {
  Placement placement;
  double fetch_seconds = 0;  // time to fetch the missing weights to the stages, divided by 1000
};

template <class T>
using Scheduled = std::expected<T, SchedulerError>;

// The most candidates that the program sees at once.
constexpr std::size_t kMaxProgramCandidates = 64;

// Solves the program over at most 64 candidates. A DoesNotFit carries offered_bytes 0.
Scheduled<ProgramSolution> solve_program(const ModelShape& shape,
                                         std::span<const Candidate> candidates, ScheduleMode mode,
                                         bool allow_disk, SolveLimit limit = {});

// The program's placement: windows from the head in list order, replicas from the spares, the
// rest left out. With more than 64 candidates the program runs on a subset of them.
Scheduled<SolvedPlacement> solve_placement(const ModelShape& shape,
                                           std::span<const Candidate> candidates, ScheduleMode mode,
                                           bool allow_disk, SolveLimit limit = {});

// The best of one device alone and the program, with a retry that streams weights from disk.
Scheduled<SolvedPlacement> choose_placement(const ModelShape& shape,
                                            std::span<const Candidate> candidates,
                                            ScheduleMode mode, SolveLimit limit = {});

// The scheduler's entry for one model on one list of candidates.
Scheduled<Placement> score_candidates(const ModelShape& shape,
                                      std::span<const Candidate> candidates, ScheduleMode mode,
                                      SolveLimit limit = {});

// How the model would be placed if the member of `stage` left: that member and the placement
// without it, or nothing when no placement exists without it.
std::optional<std::pair<NodeId, Placement>> backup_plan_for(const PlannedStage& stage,
                                                            std::span<const Candidate> candidates,
                                                            const ModelShape& shape,
                                                            ScheduleMode mode,
                                                            SolveLimit limit = {});

}  // namespace tavrin::scheduler

// The placement program: one mixed-integer program per solve, then windows, replicas and the
// members left out.
#include <algorithm>
#include <cmath>
#include <limits>
#include <numeric>

#include "tavrin/scheduler/mip.hpp"
#include "tavrin/scheduler/orderings.hpp"
#include "tavrin/scheduler/placement.hpp"

namespace tavrin::scheduler {

namespace {

using i128 = __int128;
constexpr std::uint32_t kMaxProgramU32 = std::numeric_limits<std::uint32_t>::max();

// Columns: one of each kind per candidate, all of one kind before the next.
enum Kind : int { X = 0, Y, HEAD, GPU, USED, OUT, STREAM, kKinds };

// One linear constraint: the sum of coefficient times column lies between lower and upper. Both
// sides are open unless set.
struct Row {
  std::vector<std::pair<int, double>> terms;
  double lower = -kInfinity;
  double upper = kInfinity;
};

// Builds the program row by row and hands it over well-scaled: a bound that no value of the
// columns can reach is dropped, every row is divided by its largest coefficient, and the
// objective by its largest cost. None of this changes which placements are feasible or best.
class ProgramBuilder {
 public:
  // Returns the column's index, which is simply the number of columns added before it.
  // solve_program relies on this to compute indices instead of storing them.
  int add_column(double cost, double lower, double upper, bool integer) {
    cost_.push_back(cost);
    lower_.push_back(lower);
    upper_.push_back(upper);
    integer_.push_back(integer);
    return int(cost_.size()) - 1;
  }
  void add_row(Row row) { rows_.push_back(std::move(row)); }

  MipProgram build() const {
    MipProgram p;
    const int n = int(cost_.size());
    double scale = 0;
    for (double c : cost_) scale = std::max(scale, std::fabs(c));
    // An objective of zeros, or one with an infinite cost, is left unscaled.
    if (!(scale > 0) || !std::isfinite(scale)) scale = 1;
    for (double c : cost_) p.col_cost.push_back(c / scale);
    p.col_lower = lower_;
    p.col_upper = upper_;
    p.col_integer = integer_;

    std::vector<std::vector<std::pair<int, double>>> by_column(n);
    for (const Row& row : rows_) {
      double lo_reach = 0, hi_reach = 0, largest = 0;
      for (auto [j, a] : row.terms) {
        // The least value of a term uses the lower bound of a column with a positive coefficient
        // and the upper bound of one with a negative coefficient; the greatest value does the
        // opposite.
        lo_reach += a > 0 ? a * lower_[j] : a * upper_[j];
        hi_reach += a > 0 ? a * upper_[j] : a * lower_[j];
        largest = std::max(largest, std::fabs(a));
      }
      // For example, a memory row of 2 bytes times at most 10 layers plus 3 head bytes reaches 23
      // at most, so a limit of 64 can never bind and is dropped.
      double lower = row.lower <= lo_reach ? -kInfinity : row.lower;
      double upper = row.upper >= hi_reach ? kInfinity : row.upper;
      if (!(largest > 0) || !std::isfinite(largest)) largest = 1;
      const int r = p.rows();
      // Open sides stay as they are; finite sides are divided by the same number as the
      // coefficients below, which leaves the constraint's meaning unchanged.
      p.row_lower.push_back(std::isinf(lower) ? lower : lower / largest);
      p.row_upper.push_back(std::isinf(upper) ? upper : upper / largest);
      for (auto [j, a] : row.terms) {
        if (a != 0) by_column[j].push_back({r, a / largest});
      }
    }
    // Rows were collected one at a time, but the program is stored by column, so the entries are
    // laid out again here, with the end of each column recorded in col_start.
    for (int j = 0; j < n; ++j) {
      for (auto [r, a] : by_column[j]) {
        p.row_index.push_back(r);
        p.value.push_back(a);
      }
      p.col_start.push_back(int(p.row_index.size()));
    }
    return p;
  }

 private:
  std::vector<double> cost_, lower_, upper_;
  std::vector<bool> integer_;
  std::vector<Row> rows_;
};

// Absorbs solver noise: 2.9999999 becomes 3, and -1e-9 or NaN becomes 0. Values too large for 32
// bits stop at the maximum, since converting them directly would be undefined.
std::uint32_t to_count(double v) {
  if (std::isnan(v)) return 0;
  double r = std::round(v);  // halves away from zero
  if (r <= 0) return 0;
  if (r >= double(kMaxProgramU32)) return kMaxProgramU32;
  return std::uint32_t(r);
}

std::uint64_t to_bytes_up(double v) {
  if (!(v > 0)) return 0;
  double c = std::ceil(v);
  // As a double this constant rounds to 2^64, so every value that reaches the cast below fits in
  // 64 bits.
  if (c >= 18446744073709551615.0) return std::numeric_limits<std::uint64_t>::max();
  return std::uint64_t(c);
}

// Seconds of download per byte assigned, with the share already held taken off: 4e-9 s per byte
// with 0.75 held gives 1e-9.
double fetch_per_byte(const Candidate& c) {
  return (1.0 - clamped_held_fraction(c)) * c.seconds_per_byte;
}

// Checks one candidate's share of a solution against its memory, GPU and disk in exact integers,
// so that the solver's tolerances never let a window past a device's limits. The streamed bytes
// are brought to the least that the window needs where streaming is allowed.
bool settle_and_check(const ModelShape& shape, const Candidate& c, bool head, bool may_stream,
                      std::uint32_t layers, std::uint32_t gpu_layers, std::uint64_t& disk_bytes) {
  const i128 n = layers, g = gpu_layers;
  const i128 W = shape.layer_bytes, P = i128(shape.layer_bytes) + shape.kv_bytes_per_layer;
  const i128 H = head ? i128(shape.input_bytes) + shape.output_bytes : 0;
  // The output part moves to the GPU only when the head has at least one layer there. It then
  // counts against GPU memory and, where that is separate, no longer against main memory.
  const i128 O = head && g > 0 ? i128(shape.output_bytes) : 0;
  if (c.disk_limit_bytes != 0 && W * n + H > i128(c.disk_limit_bytes)) return false;
  if (!c.has_gpu() && g != 0) return false;
  if (c.has_gpu() && P * g + O > i128(c.gpu_bytes)) return false;
  const i128 in_memory = c.gpu_shares_memory == 0 ? P * (n - g) + H - O : P * n + H;
  // What does not fit in memory has to be streamed. With separate GPU memory, P = 5, 10 layers, 4
  // on the GPU, no head and 20 bytes of memory, 30 are wanted and need is 10. With W = 4 up to 24
  // can be streamed, so the window passes.
  const i128 need = std::max<i128>(0, in_memory - i128(c.memory_bytes));
  const i128 can_stream = may_stream ? W * (n - g) : 0;
  if (need > can_stream) return false;
  // The check above guarantees need <= can_stream, which clamp requires. A solver value already
  // within that range is kept.
  i128 s = std::clamp<i128>(disk_bytes, need, can_stream);
  disk_bytes = std::uint64_t(s);
  return true;
}

}  // namespace

// Chooses layer counts, GPU layers, streamed bytes and the head for the given candidates. The
// solver's answer is only a proposal: it is rounded to whole numbers and checked again exactly,
// and an answer that fails those checks is reported as no_plan_in_time. Indices in the result are
// positions in cands.
Scheduled<ProgramSolution> solve_program(const ModelShape& shape, std::span<const Candidate> cands,
                                         ScheduleMode mode, bool allow_disk, SolveLimit limit) {
  const int n = int(cands.size());
  const double L = shape.layer_count;
  const double W = double(shape.layer_bytes);
  const double P = double(shape.layer_bytes) + double(shape.kv_bytes_per_layer);
  const double I = double(shape.input_bytes), O = double(shape.output_bytes), H = I + O;
  const double a = active_share(shape);
  const bool sum = mode != ScheduleMode::Throughput;
  // Giving every candidate a layer is impossible with more candidates than layers, so the demand
  // is then dropped instead of making the program infeasible.
  const double low = mode == ScheduleMode::EveryDevice && cands.size() <= shape.layer_count ? 1 : 0;
  const auto does_not_fit = SchedulerError::does_not_fit(model_bytes(shape), 0);
  if (n == 0 || shape.layer_count == 0) return std::unexpected(does_not_fit);
  if (n > int(kMaxProgramCandidates)) return std::unexpected(SchedulerError::invalid_problem());
  // Bytes streamed from disk are counted in layers' weights, so that every column is of the
  // same order as the layer counts.
  const double stream_unit = W > 0 ? W : 1;

  ProgramBuilder b;
  // Holds only while the columns are added below in the order of Kind, n at a time. With n = 3,
  // GPU of candidate 1 is column 3 * 3 + 1 = 10. Candidates without a GPU still get their columns,
  // fixed at 0.
  auto col = [n](Kind k, int i) { return int(k) * n + i; };
  for (int i = 0; i < n; ++i) {
    // A second of download weighs a thousandth of a second per token. In Throughput mode the
    // compute time is left out here, because the t column carries it.
    b.add_column((sum ? cands[i].cpu_seconds_per_layer : 0) + W * fetch_per_byte(cands[i]) / 1000,
                 low, L, true);
  }
  for (int i = 0; i < n; ++i) b.add_column(sum ? cands[i].link_seconds : 0, 0, 1, true);
  for (int i = 0; i < n; ++i) b.add_column(H * fetch_per_byte(cands[i]) / 1000, 0, 1, true);
  for (int i = 0; i < n; ++i) {
    const Candidate& c = cands[i];
    // X already charges every layer at CPU speed, so a GPU layer adds only the difference. At 3 s
    // and 1 s, 10 layers with 4 on the GPU cost 30 - 8 = 22 s.
    b.add_column(sum && c.has_gpu() ? c.gpu_seconds_per_layer - c.cpu_seconds_per_layer : 0, 0,
                 c.has_gpu() ? L : 0, true);
  }
  for (int i = 0; i < n; ++i) b.add_column(0, 0, cands[i].has_gpu() ? 1 : 0, true);
  for (int i = 0; i < n; ++i) b.add_column(0, 0, cands[i].has_gpu() ? 1 : 0, true);
  for (int i = 0; i < n; ++i) {
    const Candidate& c = cands[i];
    const bool streams = allow_disk && c.disk_seconds_per_byte > 0;
    // An upper bound of 0 switches streaming off for this candidate. This column is continuous,
    // since bytes need not come in whole layers.
    b.add_column(sum ? a * c.disk_seconds_per_byte * stream_unit : 0, 0,
                 streams ? W * L / stream_unit : 0, false);
  }
  int t_col = -1;
  if (!sum) t_col = b.add_column(1, 0, kInfinity, false);

  // These rows hold t at or above each candidate's compute and streaming time, so minimising t
  // minimises the slowest stage. Link time is not part of it.
  if (!sum) {
    for (int i = 0; i < n; ++i) {
      const Candidate& c = cands[i];
      b.add_row(
          {{{t_col, 1.0},
            {col(X, i), -c.cpu_seconds_per_layer},
            {col(GPU, i), c.has_gpu() ? -(c.gpu_seconds_per_layer - c.cpu_seconds_per_layer) : 0.0},
            {col(STREAM, i), -a * c.disk_seconds_per_byte * stream_unit}},
           0,
           kInfinity});
    }
  }
  {
    // The windows together cover every layer exactly once, and exactly one candidate is the head.
    Row r{{}, L, L};
    for (int i = 0; i < n; ++i) r.terms.push_back({col(X, i), 1});
    b.add_row(std::move(r));
    Row h{{}, 1, 1};
    for (int i = 0; i < n; ++i) h.terms.push_back({col(HEAD, i), 1});
    b.add_row(std::move(h));
  }
  for (int i = 0; i < n; ++i) {
    const Candidate& c = cands[i];
    const double M = double(c.memory_bytes), G = double(c.gpu_bytes);
    const int x = col(X, i), y = col(Y, i), h = col(HEAD, i), g = col(GPU, i), u = col(USED, i),
              v = col(OUT, i), s = col(STREAM, i);
    // Together these two rows make Y 1 exactly when the candidate has layers, which is what
    // charges its link time once. The third lets only a candidate with layers be the head.
    b.add_row({{{x, 1}, {y, -1}}, 0, kInfinity});
    b.add_row({{{x, 1}, {y, -L}}, -kInfinity, 0});
    b.add_row({{{h, 1}, {y, -1}}, -kInfinity, 0});
    if (c.disk_limit_bytes != 0)
      b.add_row({{{x, W}, {h, H}}, -kInfinity, double(c.disk_limit_bytes)});
    // Only the weights of layers that are not on the GPU can be streamed.
    b.add_row({{{s, stream_unit}, {x, -W}, {g, W}}, -kInfinity, 0});
    if (!c.has_gpu()) {
      b.add_row({{{x, P}, {h, H}, {s, -stream_unit}}, -kInfinity, M});
      continue;
    }
    b.add_row({{{g, 1}, {x, -1}}, -kInfinity, 0});
    // USED is tied to GPU in the same way as Y to X: 1 exactly when some layer runs on the GPU.
    b.add_row({{{g, 1}, {u, -L}}, -kInfinity, 0});
    b.add_row({{{u, 1}, {g, -1}}, -kInfinity, 0});
    // Three rows express OUT = HEAD and USED: it cannot exceed either, and when both are 1 the
    // last row forces it to 1.
    b.add_row({{{v, 1}, {h, -1}}, -kInfinity, 0});
    b.add_row({{{v, 1}, {u, -1}}, -kInfinity, 0});
    b.add_row({{{v, 1}, {h, -1}, {u, -1}}, -1, kInfinity});
    b.add_row({{{g, P}, {v, O}}, -kInfinity, G});
    if (c.gpu_shares_memory == 1) {
      // Layers on the GPU still occupy this memory, so nothing is subtracted for them. In the
      // other branch they and the output part leave main memory.
      b.add_row({{{x, P}, {h, H}, {s, -stream_unit}}, -kInfinity, M});
    } else {
      b.add_row({{{x, P}, {g, -P}, {h, H}, {v, -O}, {s, -stream_unit}}, -kInfinity, M});
    }
  }

  MipOptions options;
  options.time_limit_seconds = limit.seconds;
  options.threads = 1;
  const MipResult r = solve_mip(b.build(), options);
  // A run stopped by its time limit continues with the values it has; if it has too few, the size
  // check below rejects it.
  switch (r.status) {
    case MipStatus::Optimal:
    case MipStatus::TimeLimit: break;
    case MipStatus::Infeasible: return std::unexpected(does_not_fit);
    case MipStatus::InvalidProgram: return std::unexpected(SchedulerError::invalid_problem());
    case MipStatus::Overran:
    case MipStatus::Failed: return std::unexpected(SchedulerError::no_plan_in_time());
  }
  // The t column comes after these and is never read, so it is not required here.
  if (r.values.size() < std::size_t(kKinds) * n)
    return std::unexpected(SchedulerError::no_plan_in_time());

  ProgramSolution sol;
  std::uint64_t total = 0;
  for (int i = 0; i < n; ++i) {
    sol.layers.push_back(to_count(r.values[col(X, i)]));
    total += sol.layers.back();
  }
  // Each count was rounded on its own, so the sum can drift from the model's layer count, which
  // would leave a gap or an overlap in the windows.
  if (total != shape.layer_count) return std::unexpected(SchedulerError::no_plan_in_time());
  for (int i = 1; i < n; ++i) {
    // The largest HEAD value wins, so 0.9999999 needs no exact test against 1; on a tie the later
    // candidate is taken.
    if (!total_less(r.values[col(HEAD, i)], r.values[col(HEAD, int(sol.head))])) sol.head = i;
  }
  if (sol.layers[sol.head] == 0) return std::unexpected(SchedulerError::no_plan_in_time());
  for (int i = 0; i < n; ++i) {
    const Candidate& c = cands[i];
    sol.gpu_layers.push_back(std::min(sol.layers[i], to_count(r.values[col(GPU, i)])));
    std::uint64_t disk =
        sol.layers[i] == 0 ? 0 : to_bytes_up(r.values[col(STREAM, i)] * stream_unit);
    // The disk amount may be changed here, so it is stored and timed only afterwards.
    if (sol.layers[i] > 0 && !settle_and_check(shape, c, std::size_t(i) == sol.head,
                                               allow_disk && c.disk_seconds_per_byte > 0,
                                               sol.layers[i], sol.gpu_layers[i], disk)) {
      return std::unexpected(SchedulerError::no_plan_in_time());
    }
    sol.disk_bytes.push_back(disk);
    if (sol.layers[i] > 0) {
      // Worked out again from the settled counts, since the objective also contains download
      // costs. It is the sum over all stages in every mode, Throughput included.
      sol.seconds_per_token +=
          c.cpu_seconds_per_layer * sol.layers[i] +
          (c.has_gpu() ? (c.gpu_seconds_per_layer - c.cpu_seconds_per_layer) * sol.gpu_layers[i]
                       : 0) +
          a * double(disk) * c.disk_seconds_per_byte + c.link_seconds;
    }
  }
  return sol;
}

// Solves for the layer counts, lays the windows out as a ring from the head, then gives spare
// members copies of windows and lists whoever remains. If there are more candidates than the
// program accepts, a subset is chosen first.
Scheduled<SolvedPlacement> solve_placement(const ModelShape& shape,
                                           std::span<const Candidate> cands, ScheduleMode mode,
                                           bool allow_disk, SolveLimit limit) {
  // Positions in `cands` of the candidates that the program sees.
  std::vector<std::size_t> chosen(cands.size());
  std::iota(chosen.begin(), chosen.end(), std::size_t{0});
  auto run = [&](const std::vector<std::size_t>& positions) {
    std::vector<Candidate> subset;
    subset.reserve(positions.size());
    for (std::size_t p : positions) subset.push_back(cands[p]);
    return solve_program(shape, subset, mode, allow_disk, limit);
  };

  Scheduled<ProgramSolution> sol;
  if (cands.size() <= kMaxProgramCandidates) {
    sol = run(chosen);
  } else {
    std::vector<std::size_t> order = chosen;
    sort_by_effective_speed(cands, order, shape);
    // Candidates are taken fastest first until their memory covers two layers more than the model
    // plus the head's extra bytes: 34 layers' worth for a model of 32. At least two are taken,
    // however large the first is.
    const std::uint64_t enough =
        saturating_add(saturating_mul(bytes_per_layer(shape), std::uint64_t(shape.layer_count) + 2),
                       head_extra_bytes(shape));
    chosen.clear();
    std::uint64_t offered = 0;
    for (std::size_t p : order) {
      if (chosen.size() >= kMaxProgramCandidates || (chosen.size() >= 2 && offered >= enough))
        break;
      chosen.push_back(p);
      offered = saturating_add(offered, usable_memory(cands[p]));
    }
    // Back to input order, because the ring below follows the order of chosen.
    sort_by_input_position(chosen);
    sol = run(chosen);
    // Only a subset that is too small earns a second try, now with as many candidates as the
    // program accepts, the fastest by CPU. Other errors are returned as they are.
    if (!sol && sol.error().kind == SchedulerError::Kind::DoesNotFit) {
      order.resize(cands.size());
      std::iota(order.begin(), order.end(), std::size_t{0});
      sort_by_cpu_speed(cands, order);
      order.resize(kMaxProgramCandidates);
      sort_by_input_position(order);
      chosen = order;
      sol = run(chosen);
    }
  }
  if (!sol) return std::unexpected(sol.error());

  SolvedPlacement out;
  Placement& placement = out.placement;
  std::vector<bool> placed(cands.size(), false);
  const std::size_t m = chosen.size();
  std::uint32_t next = 0;
  std::vector<std::size_t> stage_of;  // position in `cands` of each stage's member
  for (std::size_t step = 0; step < m; ++step) {
    // Walks the ring from the head: with m = 4 and head 2 the order is 2, 3, 0, 1. The head has at
    // least one layer, so it always becomes stage 0, which the code below relies on.
    const std::size_t k = (sol->head + step) % m;
    if (sol->layers[k] == 0) continue;
    const std::size_t p = chosen[k];
    placement.stages.push_back(
        {cands[p].node, next, next + sol->layers[k], sol->disk_bytes[k], sol->gpu_layers[k]});
    next += sol->layers[k];
    placed[p] = true;
    stage_of.push_back(p);
  }
  const double H = double(head_extra_bytes(shape));
  for (std::size_t i = 0; i < placement.stages.size(); ++i) {
    const auto& st = placement.stages[i];
    const double bytes =
        double(shape.layer_bytes) * (st.layer_end - st.layer_begin) + (i == 0 ? H : 0);
    out.fetch_seconds += bytes * fetch_per_byte(cands[stage_of[i]]);
  }
  // The same weight that downloads have in the program's objective.
  out.fetch_seconds /= 1000;

  std::vector<std::size_t> spares;
  for (std::size_t p = 0; p < cands.size(); ++p) {
    if (!placed[p]) spares.push_back(p);
  }
  sort_by_fetch_then_speed(cands, spares, shape);
  // The largest windows choose first, each taking the first spare, in order of fetch cost and then
  // speed, that can hold the whole window. A spare serves one window at most, and a window that no
  // spare fits gets no replica.
  for (std::size_t si : by_window_size(placement.stages)) {
    const auto& st = placement.stages[si];
    const std::uint32_t len = st.layer_end - st.layer_begin;
    for (auto it = spares.begin(); it != spares.end(); ++it) {
      // A replica of stage 0 must also have room for what the head holds.
      const DeviceFit fit = fit_on_device(shape, cands[*it], len, si == 0);
      if (!fit.fits) continue;
      placement.replicas.push_back({cands[*it].node, st.layer_begin, st.layer_end, fit.gpu_layers});
      placed[*it] = true;
      // Erasing invalidates the iterator, so the loop must end right here.
      spares.erase(it);
      break;
    }
  }
  sort_by_layer_begin(placement.replicas);
  // Runs last, when placed covers both stages and replicas.
  for (std::size_t p = 0; p < cands.size(); ++p) {
    if (!placed[p]) placement.left_out.push_back({cands[p].node, LeftOutReason::NotPlaced});
  }
  placement.seconds_per_token = sol->seconds_per_token;
  return out;
}

}  // namespace tavrin::scheduler

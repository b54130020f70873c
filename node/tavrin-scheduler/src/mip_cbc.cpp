// The solver interface on COIN-OR CBC.
#include <coin/Cbc_C_Interface.h>

#include <fmt/format.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <limits>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "tavrin/scheduler/mip.hpp"
#include "tavrin/scheduler/mip_helper.hpp"

namespace tavrin::scheduler {

namespace {

// CBC keeps global state in its driver: only one solve may run in the process at a time (others
// run in helper processes).
// It is never destroyed, so that a solve still running at exit finds it.
std::mutex& solver_mutex() {
  static auto* m = new std::mutex;
  return *m;
}

// Solves that hold or wait for this process's solver, an overrunning one included.
std::atomic<int>& in_process_solves() {
  static auto* n = new std::atomic<int>(0);
  return *n;
}

struct ModelDeleter {
  void operator()(Cbc_Model* m) const { Cbc_deleteModel(m); }
};

bool valid(const MipProgram& p) {
  const std::size_t n = p.col_cost.size(), m = p.row_lower.size();
  if (p.col_lower.size() != n || p.col_upper.size() != n || p.col_integer.size() != n) return false;
  if (p.row_upper.size() != m || p.col_start.size() != n + 1) return false;
  if (p.col_start.front() != 0 || std::size_t(p.col_start.back()) != p.row_index.size() ||
      p.row_index.size() != p.value.size()) {
    return false;
  }
  for (std::size_t j = 0; j < n; ++j) {
    if (p.col_start[j] > p.col_start[j + 1]) return false;
    if (!std::isfinite(p.col_cost[j])) return false;
    if (std::isnan(p.col_lower[j]) || std::isnan(p.col_upper[j]) || p.col_lower[j] == kInfinity ||
        p.col_upper[j] == -kInfinity) {
      return false;
    }
  }
  for (std::size_t i = 0; i < m; ++i) {
    if (std::isnan(p.row_lower[i]) || std::isnan(p.row_upper[i]) || p.row_lower[i] == kInfinity ||
        p.row_upper[i] == -kInfinity) {
      return false;
    }
  }
  for (std::size_t k = 0; k < p.value.size(); ++k) {
    if (!std::isfinite(p.value[k]) || p.row_index[k] < 0 || std::size_t(p.row_index[k]) >= m)
      return false;
  }
  return true;
}

// CBC takes its largest double as infinity.
constexpr double kCoinInfinity = std::numeric_limits<double>::max();

std::vector<double> to_coin(const std::vector<double>& v) {
  std::vector<double> out(v);
  for (double& d : out) {
    if (d == kInfinity) d = kCoinInfinity;
    if (d == -kInfinity) d = -kCoinInfinity;
  }
  return out;
}

}  // namespace

namespace {

MipResult run_cbc(const MipProgram& p, const MipOptions& options) {
  const auto col_lower = to_coin(p.col_lower), col_upper = to_coin(p.col_upper);
  const auto row_lower = to_coin(p.row_lower), row_upper = to_coin(p.row_upper);
  const std::string seconds = fmt::format("{}", options.time_limit_seconds);
  const std::string threads = fmt::format("{}", options.threads);

  std::unique_ptr<Cbc_Model, ModelDeleter> model(Cbc_newModel());
  if (!model) return {MipStatus::Failed, {}};
  Cbc_Model* m = model.get();
  Cbc_loadProblem(m, p.columns(), p.rows(), p.col_start.data(), p.row_index.data(), p.value.data(),
                  col_lower.data(), col_upper.data(), p.col_cost.data(), row_lower.data(),
                  row_upper.data());
  for (int j = 0; j < p.columns(); ++j) {
    if (p.col_integer[j]) Cbc_setInteger(m, j);
  }
  Cbc_setObjSense(m, 1.0);
  Cbc_setLogLevel(m, 0);
  Cbc_setParameter(m, "log", "0");
  Cbc_setParameter(m, "slog", "0");
  Cbc_setParameter(m, "timeMode", "elapsed");
  Cbc_setParameter(m, "threads", threads.c_str());
  Cbc_setParameter(m, "seconds", seconds.c_str());
  const auto started = std::chrono::steady_clock::now();
  Cbc_solve(m);
  const double elapsed =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  // When the clock ran out during preprocessing, CBC can report a feasible program as proven
  // infeasible: past the limit only a proven optimum is believed.
  const bool out_of_time = elapsed >= options.time_limit_seconds;

  MipResult result;
  auto read = [&](const double* v) {
    if (v != nullptr && Cbc_getNumCols(m) == p.columns()) result.values.assign(v, v + p.columns());
  };
  if (Cbc_isProvenInfeasible(m) && !out_of_time) {
    result.status = MipStatus::Infeasible;
  } else if (Cbc_isProvenOptimal(m)) {
    result.status = MipStatus::Optimal;
    read(Cbc_getColSolution(m));
  } else if (Cbc_isSecondsLimitReached(m) || Cbc_status(m) == 1 ||
             out_of_time) {  // 1: stopped on a limit
    result.status = MipStatus::TimeLimit;
    read(Cbc_bestSolution(m));
  } else {
    result.status = MipStatus::Failed;
  }
  return result;
}

// What a solve hands back to its caller, who may have stopped waiting.
struct Handoff {
  std::mutex mutex;
  std::condition_variable changed;
  bool started = false;
  bool done = false;
  MipResult result;
};

}  // namespace

MipResult solve_mip_here(const MipProgram& p, const MipOptions& options) {
  if (!valid(p) || p.columns() == 0) return {MipStatus::InvalidProgram, {}};
  std::lock_guard solver(solver_mutex());
  return run_cbc(p, options);
}

MipResult solve_mip(const MipProgram& p, const MipOptions& options) {
  if (!valid(p) || p.columns() == 0) return {MipStatus::InvalidProgram, {}};

  // While this process's solver is taken, a helper process solves beside it.
  if (in_process_solves().load() > 0) {
    if (const auto helper = solver_helper()) {
      if (auto solved = solve_in_helper(*helper, p, options)) return std::move(*solved);
    }
  }

  // CBC does not always stop at its limit. The solve runs on a thread of its own, and the caller
  // stops waiting a little after the limit; a solve that overruns finishes in the background,
  // still holding the solver, and its result is dropped.
  auto handoff = std::make_shared<Handoff>();
  ++in_process_solves();
  std::thread([handoff, program = p, options] {
    {
      std::lock_guard solver(solver_mutex());
      {
        std::lock_guard lock(handoff->mutex);
        handoff->started = true;
      }
      handoff->changed.notify_all();
      MipResult result = run_cbc(program, options);
      {
        std::lock_guard lock(handoff->mutex);
        handoff->result = std::move(result);
        handoff->done = true;
      }
    }
    --in_process_solves();
    handoff->changed.notify_all();
  }).detach();

  std::unique_lock lock(handoff->mutex);
  // Waiting for another caller's solve to end is not part of this one's time.
  handoff->changed.wait(lock, [&] { return handoff->started; });
  const auto budget =
      std::chrono::duration<double>(options.time_limit_seconds + options.grace_seconds);
  const auto deadline = std::chrono::steady_clock::now() +
                        std::chrono::duration_cast<std::chrono::nanoseconds>(budget);
  if (!handoff->changed.wait_until(lock, deadline, [&] { return handoff->done; })) {
    return {MipStatus::Overran, {}};
  }
  return std::move(handoff->result);
}

}  // namespace tavrin::scheduler

// The solver interface on COIN-OR CBC.
#include <coin/Cbc_C_Interface.h>

#include <limits>
#include <cmath>
#include <fmt/format.h>
#include <memory>
#include <mutex>

#include "tavrin/sched/mip.hpp"

namespace tavrin::sched {

namespace {

// CBC keeps global state in its driver: only one solve may run in the process at a time.
std::mutex& solver_mutex() {
  static std::mutex m;
  return m;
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
    if (!std::isfinite(p.value[k]) || p.row_index[k] < 0 || std::size_t(p.row_index[k]) >= m) return false;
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

MipResult solve_mip(const MipProgram& p, const MipOptions& options) {
  if (!valid(p) || p.columns() == 0) return {MipStatus::InvalidProgram, {}};
  const auto col_lower = to_coin(p.col_lower), col_upper = to_coin(p.col_upper);
  const auto row_lower = to_coin(p.row_lower), row_upper = to_coin(p.row_upper);
  const std::string seconds = fmt::format("{}", options.time_limit_seconds);
  const std::string threads = fmt::format("{}", options.threads);

  std::lock_guard lock(solver_mutex());
  std::unique_ptr<Cbc_Model, ModelDeleter> model(Cbc_newModel());
  if (!model) return {MipStatus::Failed, {}};
  Cbc_Model* m = model.get();
  Cbc_loadProblem(m, p.columns(), p.rows(), p.col_start.data(), p.row_index.data(), p.value.data(),
                  col_lower.data(), col_upper.data(), p.col_cost.data(), row_lower.data(), row_upper.data());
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
  Cbc_solve(m);

  MipResult result;
  auto read = [&](const double* v) {
    if (v != nullptr && Cbc_getNumCols(m) == p.columns()) result.values.assign(v, v + p.columns());
  };
  if (Cbc_isProvenInfeasible(m)) {
    result.status = MipStatus::Infeasible;
  } else if (Cbc_isProvenOptimal(m)) {
    result.status = MipStatus::Optimal;
    read(Cbc_getColSolution(m));
  } else if (Cbc_isSecondsLimitReached(m)) {
    result.status = MipStatus::TimeLimit;
    read(Cbc_bestSolution(m));
  } else {
    result.status = MipStatus::Failed;
  }
  return result;
}

}  // namespace tavrin::sched

#pragma once
// A small interface to a mixed-integer program solver: the program goes in as plain arrays, the
// status and the column values come out. The process solves one program at a time; while it is
// busy, a helper process solves beside it when one is found (mip_helper.hpp).
#include <cstdint>
#include <limits>
#include <vector>

namespace tavrin::scheduler {

constexpr double kInfinity = std::numeric_limits<double>::infinity();

// Minimise cost . x subject to row_lower <= A x <= row_upper and col_lower <= x <= col_upper.
// A is given by column (compressed sparse columns): the entries of column j are
// [col_start[j], col_start[j + 1]) of row_index and value. Infinite bounds are +-kInfinity.
struct MipProgram {
  std::vector<double> col_cost, col_lower, col_upper;
  std::vector<bool> col_integer;
  std::vector<double> row_lower, row_upper;
  std::vector<int> col_start{0};
  std::vector<int> row_index;
  std::vector<double> value;

  int columns() const { return int(col_cost.size()); }
  int rows() const { return int(row_lower.size()); }
};

struct MipOptions {
  double time_limit_seconds = 0.9;  // wall-clock, for the solver
  int threads = 1;
  // How long past the limit the caller still waits for a solver that has not stopped.
  double grace_seconds = 1.0;
};

enum class MipStatus : std::uint8_t {
  Optimal,         // proven optimal; values hold the solution
  TimeLimit,       // stopped at the time limit; values hold the best solution, or are empty
  Infeasible,      // proven to have no solution
  InvalidProgram,  // refused before solving (a value that is not a number, inconsistent arrays)
  Overran,         // the solver did not stop within its limit and grace; nothing was waited for
  Failed,          // any other outcome
};

struct MipResult {
  MipStatus status = MipStatus::Failed;
  std::vector<double> values;  // one per column when a solution is known, else empty
};

// Blocks for at most the time limit and its grace once the solver is free; a caller whose solve
// must wait for another caller's first solves in a helper process instead, or, with no helper,
// waits for that one to end.
MipResult solve_mip(const MipProgram& program, const MipOptions& options = {});

}  // namespace tavrin::scheduler

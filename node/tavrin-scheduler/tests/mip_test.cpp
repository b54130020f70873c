#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <thread>

#include "tavrin/scheduler/mip.hpp"

namespace tavrin::scheduler {
namespace {

// Builds a program from dense rows.
MipProgram dense(std::vector<double> cost, std::vector<double> lo, std::vector<double> hi,
                 std::vector<bool> integer, std::vector<std::vector<double>> rows, std::vector<double> rlo,
                 std::vector<double> rhi) {
  MipProgram p;
  p.col_cost = cost;
  p.col_lower = lo;
  p.col_upper = hi;
  p.col_integer = integer;
  p.row_lower = rlo;
  p.row_upper = rhi;
  for (std::size_t j = 0; j < cost.size(); ++j) {
    for (std::size_t i = 0; i < rows.size(); ++i) {
      if (rows[i][j] != 0) {
        p.row_index.push_back(int(i));
        p.value.push_back(rows[i][j]);
      }
    }
    p.col_start.push_back(int(p.row_index.size()));
  }
  return p;
}

// Room enough for a small program on a busy machine with sanitizers.
constexpr MipOptions kRoomy{.time_limit_seconds = 10.0, .threads = 1};

// maximise 5x + 4y subject to 6x + 4y <= 24, x + 2y <= 6, integers: x = 4, y = 0 (20).
MipProgram small() {
  return dense({-5, -4}, {0, 0}, {kInfinity, kInfinity}, {true, true}, {{6, 4}, {1, 2}}, {-kInfinity, -kInfinity},
               {24, 6});
}

TEST(Mip, SolvesReportsInfeasibleAndRefusesBadPrograms) {
  MipResult r = solve_mip(small(), kRoomy);
  ASSERT_EQ(r.status, MipStatus::Optimal);
  ASSERT_EQ(r.values.size(), 2u);
  EXPECT_NEAR(r.values[0], 4, 1e-6);
  EXPECT_NEAR(r.values[1], 0, 1e-6);

  // 2x = 3 has no integer solution.
  EXPECT_EQ(solve_mip(dense({1}, {0}, {10}, {true}, {{2}}, {3}, {3}), kRoomy).status, MipStatus::Infeasible);

  MipProgram nan = small();
  nan.value[0] = std::nan("");
  EXPECT_EQ(solve_mip(nan).status, MipStatus::InvalidProgram);
  MipProgram inf_cost = small();
  inf_cost.col_cost[0] = kInfinity;
  EXPECT_EQ(solve_mip(inf_cost).status, MipStatus::InvalidProgram);
  MipProgram short_rows = small();
  short_rows.row_upper.pop_back();
  EXPECT_EQ(solve_mip(short_rows).status, MipStatus::InvalidProgram);
  EXPECT_EQ(solve_mip(MipProgram{}).status, MipStatus::InvalidProgram);
}

// Market split: binary columns, equality rows at half the row sums; very hard to settle.
struct MarketSplit {
  std::vector<std::vector<double>> rows;
  std::vector<double> rhs;
  MipProgram program;
};

MarketSplit market_split() {
  std::mt19937 rng(7);
  const int n = 40, m = 4;
  std::vector<std::vector<double>> rows(m, std::vector<double>(n));
  std::vector<double> rhs(m, 0);
  for (int i = 0; i < m; ++i) {
    for (int j = 0; j < n; ++j) {
      rows[i][j] = double(rng() % 100);
      rhs[i] += rows[i][j];
    }
    rhs[i] = std::floor(rhs[i] / 2);
  }
  MipProgram p = dense(std::vector<double>(n, 0), std::vector<double>(n, 0), std::vector<double>(n, 1),
                       std::vector<bool>(n, true), rows, rhs, rhs);
  return {rows, rhs, p};
}

TEST(Mip, StopsAtItsLimitOnAHardProgram) {
  const auto [rows, rhs, p] = market_split();
  const int n = int(p.col_cost.size()), m = int(rows.size());
  MipResult r = solve_mip(p, {.time_limit_seconds = 0.05, .threads = 1, .grace_seconds = 10});
  ASSERT_EQ(int(r.status), int(MipStatus::TimeLimit));
  if (!r.values.empty()) {
    for (int i = 0; i < m; ++i) {
      double s = 0;
      for (int j = 0; j < n; ++j) s += rows[i][j] * r.values[j];
      EXPECT_NEAR(s, rhs[i], 1e-6);
    }
  }
}

TEST(Mip, CallerStopsWaitingForASolverThatOverruns) {
  // A grace far below the solver's own limit stands for a solver that does not stop in time.
  MipResult r = solve_mip(market_split().program, {.time_limit_seconds = 1.0, .threads = 1, .grace_seconds = -0.95});
  EXPECT_EQ(r.status, MipStatus::Overran);
  EXPECT_TRUE(r.values.empty());
  // The next solve waits for the overrunning one to end, then runs as usual.
  MipResult next = solve_mip(small(), kRoomy);
  ASSERT_EQ(next.status, MipStatus::Optimal);
  EXPECT_NEAR(next.values[0], 4, 1e-6);
}

TEST(Mip, SolvesFromManyThreads) {
  std::vector<std::thread> threads;
  std::vector<int> right(4, 0);
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int k = 0; k < 3; ++k) {
        MipResult r = solve_mip(small(), kRoomy);
        if (r.status == MipStatus::Optimal && r.values.size() == 2 && std::fabs(r.values[0] - 4) < 1e-6) ++right[t];
      }
    });
  }
  for (auto& th : threads) th.join();
  for (int v : right) EXPECT_EQ(v, 3);
}

}  // namespace
}  // namespace tavrin::scheduler

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <cstdlib>
#include <random>
#include <thread>

#include "tavrin/scheduler/mip.hpp"
#include "tavrin/scheduler/mip_helper.hpp"

namespace tavrin::scheduler {
namespace {

// Builds a program from dense rows.
MipProgram dense(std::vector<double> cost, std::vector<double> lo, std::vector<double> hi,
                 std::vector<bool> integer, std::vector<std::vector<double>> rows,
                 std::vector<double> rlo, std::vector<double> rhi) {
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
  return dense({-5, -4}, {0, 0}, {kInfinity, kInfinity}, {true, true}, {{6, 4}, {1, 2}},
               {-kInfinity, -kInfinity}, {24, 6});
}

TEST(Mip, SolvesReportsInfeasibleAndRefusesBadPrograms) {
  MipResult r = solve_mip(small(), kRoomy);
  ASSERT_EQ(r.status, MipStatus::Optimal);
  ASSERT_EQ(r.values.size(), 2u);
  EXPECT_NEAR(r.values[0], 4, 1e-6);
  EXPECT_NEAR(r.values[1], 0, 1e-6);

  // 2x = 3 has no integer solution.
  EXPECT_EQ(solve_mip(dense({1}, {0}, {10}, {true}, {{2}}, {3}, {3}), kRoomy).status,
            MipStatus::Infeasible);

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
  MipProgram p = dense(std::vector<double>(n, 0), std::vector<double>(n, 0),
                       std::vector<double>(n, 1), std::vector<bool>(n, true), rows, rhs, rhs);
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
  MipResult r = solve_mip(market_split().program,
                          {.time_limit_seconds = 1.0, .threads = 1, .grace_seconds = -0.95});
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
        if (r.status == MipStatus::Optimal && r.values.size() == 2 &&
            std::fabs(r.values[0] - 4) < 1e-6)
          ++right[t];
      }
    });
  }
  for (auto& th : threads) th.join();
  for (int v : right) EXPECT_EQ(v, 3);
}

// The helper's request and result carry a program whole, and a request that is cut off, of
// another kind, or whose counts do not match its size is refused before anything is allocated.
TEST(MipHelper, RequestsAndResultsReadBackAndBadOnesAreRefused) {
  const MipProgram p = market_split().program;
  const MipOptions options{.time_limit_seconds = 0.5, .threads = 2, .grace_seconds = 0.25};
  auto back = decode_mip_request(encode_mip_request(p, options));
  ASSERT_TRUE(back.has_value()) << back.error().message;
  EXPECT_EQ(back->first.col_cost, p.col_cost);
  EXPECT_EQ(back->first.col_upper, p.col_upper);
  EXPECT_EQ(back->first.col_integer, p.col_integer);
  EXPECT_EQ(back->first.row_lower, p.row_lower);
  EXPECT_EQ(back->first.col_start, p.col_start);
  EXPECT_EQ(back->first.row_index, p.row_index);
  EXPECT_EQ(back->first.value, p.value);
  EXPECT_EQ(back->second.time_limit_seconds, 0.5);
  EXPECT_EQ(back->second.threads, 2);
  EXPECT_EQ(back->second.grace_seconds, 0.25);

  const MipResult r{MipStatus::TimeLimit, {1.5, -2, 0}};
  auto result = decode_mip_result(encode_mip_result(r));
  ASSERT_TRUE(result.has_value());
  EXPECT_EQ(result->status, MipStatus::TimeLimit);
  EXPECT_EQ(result->values, r.values);

  const Bytes good = encode_mip_request(small(), kRoomy);
  auto with = [&](std::size_t at, std::uint8_t v) {
    Bytes b = good;
    b[at] = v;
    return b;
  };
  const std::size_t counts = 8 + 8 + 8 + 4;  // magic, limit, grace, threads
  struct Case {
    const char* what;
    Bytes bytes;
  };
  const std::vector<Case> bad{
      {"empty", {}},
      {"another kind", with(0, 'X')},
      {"cut off", Bytes(good.begin(), good.end() - 1)},
      {"a byte too many",
       [&] {
         Bytes b = good;
         b.push_back(0);
         return b;
       }()},
      {"columns past the limit", with(counts + 3, 0x7f)},
      {"rows not matching the size", with(counts + 4, 9)},
      {"no threads", with(24, 0)},
  };
  for (const auto& c : bad) EXPECT_FALSE(decode_mip_request(c.bytes).has_value()) << c.what;
  Bytes cut = encode_mip_result(r);
  cut.pop_back();
  EXPECT_FALSE(decode_mip_result(cut).has_value());
  Bytes unknown = encode_mip_result(r);
  unknown[8] = 200;  // the status
  EXPECT_FALSE(decode_mip_result(unknown).has_value());
}

// A helper process gives the answers this process's solver gives, stops a hard program at its
// limit, and ends by its own clock when the solver overruns; a program that is not the helper
// gives no answer, so the caller solves in this process.
TEST(MipHelper, AHelperProcessSolvesAsThisProcessDoes) {
  const std::filesystem::path helper = TAVRIN_SOLVER_BIN;
  auto r = solve_in_helper(helper, small(), kRoomy);
  ASSERT_TRUE(r.has_value());
  ASSERT_EQ(r->status, MipStatus::Optimal);
  ASSERT_EQ(r->values.size(), 2u);
  EXPECT_NEAR(r->values[0], 4, 1e-6);
  EXPECT_NEAR(r->values[1], 0, 1e-6);
  auto none = solve_in_helper(helper, dense({1}, {0}, {10}, {true}, {{2}}, {3}, {3}), kRoomy);
  ASSERT_TRUE(none.has_value());
  EXPECT_EQ(none->status, MipStatus::Infeasible);
  auto hard = solve_in_helper(helper, market_split().program,
                              {.time_limit_seconds = 0.05, .threads = 1, .grace_seconds = 10});
  ASSERT_TRUE(hard.has_value());
  EXPECT_EQ(hard->status, MipStatus::TimeLimit);
  auto overran = solve_in_helper(helper, market_split().program,
                                 {.time_limit_seconds = 1.0, .threads = 1, .grace_seconds = -0.95});
  ASSERT_TRUE(overran.has_value());
  EXPECT_EQ(overran->status, MipStatus::Overran);
  EXPECT_FALSE(solve_in_helper("/bin/true", small(), kRoomy).has_value());
  EXPECT_FALSE(solve_in_helper("/no/such/solver", small(), kRoomy).has_value());
}

// While a hard program holds this process's solver, another caller's solve is answered by a
// helper before the hard one ends.
TEST(MipHelper, SolvesBesideABusySolver) {
  ASSERT_EQ(::setenv("TAVRIN_SOLVER", TAVRIN_SOLVER_BIN, 1), 0);
  std::atomic<bool> hard_done{false};
  std::atomic<bool> hard_started{false};
  std::thread hard([&] {
    hard_started = true;
    MipResult r = solve_mip(market_split().program,
                            {.time_limit_seconds = 4.0, .threads = 1, .grace_seconds = 10});
    EXPECT_EQ(r.status, MipStatus::TimeLimit);
    hard_done = true;
  });
  while (!hard_started) std::this_thread::yield();
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  std::vector<std::thread> threads;
  std::atomic<int> right{0}, before{0};
  for (int t = 0; t < 3; ++t) {
    threads.emplace_back([&] {
      MipResult r = solve_mip(small(), kRoomy);
      if (!hard_done) ++before;
      if (r.status == MipStatus::Optimal && r.values.size() == 2 &&
          std::fabs(r.values[0] - 4) < 1e-6)
        ++right;
    });
  }
  for (auto& th : threads) th.join();
  hard.join();
  ::unsetenv("TAVRIN_SOLVER");
  EXPECT_EQ(right, 3);
  EXPECT_EQ(before, 3);
}

}  // namespace
}  // namespace tavrin::scheduler

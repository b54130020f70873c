#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <numeric>
#include <random>

#include "tavrin/scheduler/ring_order.hpp"

namespace tavrin::scheduler {
namespace {

using Order = std::vector<std::uint64_t>;
using Table = std::vector<std::vector<double>>;

double ring_time(const Order& r, const Table& t) {
  double s = 0;
  for (std::size_t i = 0; i < r.size(); ++i) s += t[r[i]][r[(i + 1) % r.size()]];
  return s;
}

bool is_complete(const Order& r, std::uint64_t n) {
  if (r.size() != n || (n > 0 && r[0] != 0)) return false;
  Order s = r;
  std::sort(s.begin(), s.end());
  for (std::uint64_t i = 0; i < n; ++i) {
    if (s[i] != i) return false;
  }
  return true;
}

double brute_force(const Table& t) {
  Order r(t.size());
  std::iota(r.begin(), r.end(), std::uint64_t{0});
  double best = std::numeric_limits<double>::infinity();
  do {
    best = std::min(best, ring_time(r, t));
  } while (std::next_permutation(r.begin() + 1, r.end()));
  return best;
}

RingCost from(const Table& t) {
  return [&t](std::uint64_t i, std::uint64_t j) { return t[i][j]; };
}

TEST(RingOrder, SmallRingsKeepTheGivenOrderWithoutAskingTheCost) {
  int calls = 0;
  RingCost counting = [&](std::uint64_t, std::uint64_t) { return double(++calls); };
  EXPECT_EQ(order_ring(0, counting), Order{});
  EXPECT_EQ(order_ring(1, counting), (Order{0}));
  EXPECT_EQ(order_ring(2, counting), (Order{0, 1}));
  EXPECT_EQ(order_ring(3, counting), (Order{0, 1, 2}));
  EXPECT_EQ(calls, 0);
}

TEST(RingOrder, ExactSearchMatchesBruteForce) {
  std::mt19937_64 rng(42);
  std::uniform_real_distribution<double> ms(0.0001, 0.05);
  for (std::uint64_t n = 4; n <= 8; ++n) {
    for (int round = 0; round < 6; ++round) {
      Table t(n, std::vector<double>(n, 0));
      for (std::uint64_t i = 0; i < n; ++i) {
        for (std::uint64_t j = 0; j < n; ++j) {
          if (i == j) continue;
          // Half the rounds symmetric, half not.
          t[i][j] = (round % 2 == 0 && j < i) ? t[j][i] : ms(rng);
        }
      }
      const Order r = order_ring(n, [&](std::uint64_t i, std::uint64_t j) {
        EXPECT_NE(i, j);
        return t[i][j];
      });
      ASSERT_TRUE(is_complete(r, n)) << n;
      EXPECT_NEAR(ring_time(r, t), brute_force(t), 1e-12) << "n=" << n << " round " << round;
    }
  }
}

TEST(RingOrder, KnownOrders) {
  // Cheap only on 0->2, 2->1, 1->3, 3->0.
  Table t(4, std::vector<double>(4, 1.0));
  t[0][2] = t[2][1] = t[1][3] = t[3][0] = 0.001;
  EXPECT_EQ(order_ring(4, from(t)), (Order{0, 2, 1, 3}));

  // Equal costs: the exact search gives 0, n-1, ..., 1; the 2-opt makes no move.
  auto equal = [](std::uint64_t, std::uint64_t) { return 0.003; };
  for (std::uint64_t n = 4; n <= 12; ++n) {
    Order want{0};
    for (std::uint64_t k = n - 1; k >= 1; --k) want.push_back(k);
    EXPECT_EQ(order_ring(n, equal), want) << n;
  }
  Order identity(13);
  std::iota(identity.begin(), identity.end(), std::uint64_t{0});
  EXPECT_EQ(order_ring(13, equal), identity);
}

TEST(RingOrder, TwoOptAboveTwelve) {
  // Members on a line, given in a shuffled order: 2-opt must untangle the ring.
  const std::uint64_t n = 20;
  std::vector<double> pos(n);
  std::mt19937_64 rng(7);
  std::iota(pos.begin(), pos.end(), 0.0);
  std::shuffle(pos.begin() + 1, pos.end(), rng);
  Table t(n, std::vector<double>(n));
  for (std::uint64_t i = 0; i < n; ++i) {
    for (std::uint64_t j = 0; j < n; ++j) t[i][j] = std::fabs(pos[i] - pos[j]) * 0.001;
  }
  Order identity(n);
  std::iota(identity.begin(), identity.end(), std::uint64_t{0});
  const Order r = order_ring(n, from(t));
  ASSERT_TRUE(is_complete(r, n));
  EXPECT_LT(ring_time(r, t), ring_time(identity, t));

  // A move that saves exactly the margin or less is not made.
  Table flat(13, std::vector<double>(13, 1.0));
  flat[0][2] = flat[2][0] = 1.0 - 0.5e-12;
  flat[1][3] = flat[3][1] = 1.0 - 0.5e-12;
  Order id13(13);
  std::iota(id13.begin(), id13.end(), std::uint64_t{0});
  EXPECT_EQ(order_ring(13, from(flat)), id13);

  // The work stops after 100 passes even on a cost that always offers a move.
  std::uint64_t calls = 0;
  RingCost restless = [&](std::uint64_t a, std::uint64_t b) {
    ++calls;
    return double((a * 7 + b * 13 + calls) % 17);
  };
  const Order busy = order_ring(14, restless);
  EXPECT_TRUE(is_complete(busy, 14));
  EXPECT_LE(calls, 100u * 4u * (13u * 12u / 2u));
}

TEST(RingOrder, AlwaysCompleteWhenStepsHaveNoFiniteTime) {
  const double inf = std::numeric_limits<double>::infinity();
  const double nan = std::nan("");
  for (std::uint64_t n = 4; n <= 9; ++n) {
    // No finite ring at all: every step from member 0 but one is unusable, and that one leads
    // to a member whose every way on is unusable.
    Table none(n, std::vector<double>(n, inf));
    for (std::uint64_t j = 1; j < n; ++j) none[j][0] = 0.001;
    none[0][1] = 0.001;
    const Order r = order_ring(n, from(none));
    EXPECT_TRUE(is_complete(r, n)) << n;
    EXPECT_EQ(r[1], 1u);

    // Some steps unusable, a finite ring exists: it is found and it is the cheapest.
    std::mt19937_64 rng(n);
    Table some(n, std::vector<double>(n));
    for (std::uint64_t i = 0; i < n; ++i) {
      for (std::uint64_t j = 0; j < n; ++j)
        some[i][j] = (rng() % 3 == 0) ? nan : double(rng() % 100) * 1e-4;
    }
    for (std::uint64_t i = 0; i < n; ++i) some[i][(i + 1) % n] = 0.5;  // keeps one finite ring
    const Order s = order_ring(n, from(some));
    ASSERT_TRUE(is_complete(s, n)) << n;
    Table finite = some;
    for (auto& row : finite) {
      for (double& d : row) d = std::isnan(d) ? inf : d;
    }
    EXPECT_DOUBLE_EQ(ring_time(s, finite), brute_force(finite)) << n;
  }
}

}  // namespace
}  // namespace tavrin::scheduler

/*
 * Finds an order for members 0 to n-1 around a ring, starting at member 0, that keeps the summed
 * cost of the steps low, including the step back to 0. Rings of up to three members keep their
 * input order. Up to kExactRingMembers the best route is found by dynamic programming over sets of
 * members; larger rings start from input order and are improved by reversing stretches.
 */
#include "tavrin/scheduler/ring_order.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <numeric>

#include "tavrin/scheduler/orderings.hpp"

namespace tavrin::scheduler {

namespace {

// A route's time together with the number of its steps that have no finite time. Routes are
// compared by that number first, so a route through an unusable step is taken only when no
// route of finite time exists, and the order is always complete.
struct RouteTime {
  std::uint32_t unusable = std::numeric_limits<std::uint32_t>::max();  // max: no route yet
  double seconds = 0;

  bool reached() const { return unusable != std::numeric_limits<std::uint32_t>::max(); }
  // Call this only on a reached route: for an unreached one, adding an unusable step would wrap
  // the count from its maximum to 0 and make it look best.
  RouteTime then(double step) const {
    return std::isfinite(step) ? RouteTime{unusable, seconds + step}
                               : RouteTime{unusable + 1, seconds};
  }
  bool operator<(const RouteTime& o) const {
    if (unusable != o.unusable) return unusable < o.unusable;
    return seconds < o.seconds;
  }
};

// An entry of best holds the best route that starts at 0, visits exactly the members of set and
// ends at k. The table has n * 2^(n-1) entries, 32 for n = 4, so n must stay small; it must also
// be at least 2.
std::vector<std::uint64_t> exact_order(std::uint64_t n, const RingCost& cost) {
  const std::size_t members = n - 1;  // members 1 .. n-1 are bits 0 .. n-2 of a set
  const std::size_t sets = std::size_t{1} << members;
  std::vector<RouteTime> best(n * sets);
  std::vector<std::int64_t> prev(n * sets, -1);
  auto at = [n](std::size_t set, std::size_t k) { return n * set + k; };
  auto bit = [](std::size_t k) { return std::size_t{1} << (k - 1); };

  for (std::size_t k = 1; k < n; ++k) best[at(bit(k), k)] = RouteTime{0, 0}.then(cost(0, k));
  // Adding a member always gives a larger set number, so counting upwards finishes every entry
  // before it is extended.
  for (std::size_t set = 1; set < sets; ++set) {
    for (std::size_t k = 1; k < n; ++k) {
      if (!(set & bit(k))) continue;
      const RouteTime here = best[at(set, k)];
      if (!here.reached()) continue;
      for (std::size_t l = 1; l < n; ++l) {
        if (set & bit(l)) continue;
        const RouteTime t = here.then(cost(k, l));
        RouteTime& there = best[at(set | bit(l), l)];
        if (t < there) {
          there = t;
          prev[at(set | bit(l), l)] = std::int64_t(k);
        }
      }
    }
  }

  const std::size_t full = sets - 1;
  std::size_t h = 1;
  RouteTime best_total = best[at(full, 1)].then(cost(1, 0));
  for (std::size_t k = 2; k < n; ++k) {
    const RouteTime total = best[at(full, k)].then(cost(k, 0));
    if (total < best_total) {
      best_total = total;
      h = k;
    }
  }

  std::vector<std::uint64_t> route;
  std::size_t set = full;
  // Walks back from the last member. For n = 4 ending at 2, sets 7, 5 and 1 might give 2, 3, 1;
  // with the 0 added and the list reversed, the route is 0, 1, 3, 2. A prev of -1 marks the first
  // member after 0.
  while (true) {
    route.push_back(h);
    const std::int64_t p = prev[at(set, h)];
    set &= ~bit(h);
    if (p <= 0) break;
    h = std::size_t(p);
  }
  route.push_back(0);
  std::reverse(route.begin(), route.end());
  return route;
}

std::vector<std::uint64_t> two_opt_order(std::uint64_t n, const RingCost& cost) {
  std::vector<std::uint64_t> r(n);
  std::iota(r.begin(), r.end(), std::uint64_t{0});
  for (int pass = 0;; ++pass) {
    bool moved = false;
    for (std::uint64_t k = 1; k + 1 < n; ++k) {
      for (std::uint64_t l = k + 1; l < n; ++l) {
        const std::uint64_t t = l + 1 == n ? 0 : l + 1;
        const std::uint64_t a = r[k - 1], b = r[k], c = r[l], d = r[t];
        // Reversing positions k to l replaces the steps a to b and c to d with a to c and b to d.
        // Only these are compared, so steps inside the stretch count as equal in both directions.
        // The small margin stops rounding noise from causing endless swaps.
        if (cost(a, c) + cost(b, d) + 1e-12 < cost(a, b) + cost(c, d)) {
          std::reverse(r.begin() + std::ptrdiff_t(k), r.begin() + std::ptrdiff_t(l) + 1);
          moved = true;
        }
      }
    }
    // Ends after a pass without a change, or after 100 passes. Position 0 is never moved, so the
    // ring still starts at member 0.
    if (!moved || pass >= 99) break;
  }
  return r;
}

}  // namespace

std::vector<std::uint64_t> order_ring(std::uint64_t n, const RingCost& cost) {
  if (n <= 3) {
    std::vector<std::uint64_t> r(n);
    std::iota(r.begin(), r.end(), std::uint64_t{0});
    return r;
  }
  if (n <= kExactRingMembers) return exact_order(n, cost);
  return two_opt_order(n, cost);
}

}  // namespace tavrin::scheduler

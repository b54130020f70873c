// The candidate list the scheduler sees for one model, the measured link costs between members,
// and the filter of ring positions by the cost of their link.
#include <algorithm>
#include <cmath>
#include <limits>
#include <map>
#include <optional>
#include <stdexcept>

#include "reserves.hpp"
#include "tavrin/network/identity.hpp"
#include "tavrin/scheduler/orderings.hpp"
#include "tavrin/service/planner/planner.hpp"

namespace tavrin::service::planner {
namespace {

// The median of the positive, finite ratios; none without any.
std::optional<double> median_ratio(std::vector<double> ratios) {
  // Written as a negation so that NaN is dropped along with infinities, zeros and negatives, which
  // leaves the middle element a usable factor.
  std::erase_if(ratios, [](double r) { return !(std::isfinite(r) && r > 0); });
  if (ratios.empty()) return std::nullopt;
  std::sort(ratios.begin(), ratios.end(), scheduler::total_less);
  const std::size_t n = ratios.size();
  double m = ratios[n / 2];
  if (n % 2 == 0) {
    const double a = ratios[n / 2 - 1];
    const double b = ratios[n / 2];
    const double half_max = std::numeric_limits<double>::max() / 2;
    // Two values above half the largest double could add up to infinity, so in that case each is
    // halved first. Ratios 1.5 and 2.5 take the plain way: (1.5 + 2.5) / 2 = 2.
    m = (a > half_max || b > half_max) ? a / 2 + b / 2 : (a + b) / 2;
  }
  return std::clamp(m, kMinRatio, kMaxRatio);
}

// Orders by processor time per layer and breaks ties by node id, so members with equal times do
// not change places when the member list arrives in another order.
bool before(const scheduler::Candidate& a, const scheduler::Candidate& b) {
  if (scheduler::total_less(a.cpu_seconds_per_layer, b.cpu_seconds_per_layer)) return true;
  if (scheduler::total_less(b.cpu_seconds_per_layer, a.cpu_seconds_per_layer)) return false;
  return a.node < b.node;
}

}  // namespace

// Works in two passes, because the median needs the ratios of the profiled members before it can
// correct the ones that have none.
std::vector<scheduler::Candidate> planning_candidates(const PlanningViews& views,
                                                      const ModelDemands& demands,
                                                      const store::Hash& model,
                                                      std::uint8_t objective, LayerRatios& ratios) {
  // Reaches device_profile as its `conversations`. At 1.0 the cost of extra tokens drops out
  // there, so it counts only under objective 1.
  const double step_scale = (objective == 1 && views.step_scale > 1) ? views.step_scale : 1.0;
  std::vector<Profile> profiles;
  ratios.with([&](std::map<NodeId, double>& table) {
    for (const NodeId& member : views.members) {
      if (auto p = device_profile(views, member, demands, model, table, step_scale))
        profiles.push_back(std::move(*p));
    }
  });

  std::vector<double> own;
  for (const auto& p : profiles)
    if (p.own_ratio) own.push_back(*p.own_ratio);
  const std::optional<double> median = median_ratio(std::move(own));

  std::vector<scheduler::Candidate> out;
  out.reserve(profiles.size());
  for (auto& p : profiles) {
    // A member without a ratio of its own still carries the bare bandwidth estimate. With a median
    // of 2, an estimate of 0.01 s per layer becomes 0.02 s. This must come before the sort, which
    // compares the corrected times.
    if (!p.own_ratio && median) p.candidate.cpu_seconds_per_layer *= *median;
    out.push_back(std::move(p.candidate));
  }
  std::stable_sort(out.begin(), out.end(), before);

  // Applied last, so a member outside the agreed set still counts towards the median. An empty
  // agreed set filters nothing.
  if (views.has_agreed && !views.agreed_members.empty()) {
    std::erase_if(out, [&](const scheduler::Candidate& c) {
      return !views.agreed_members.contains(c.node.text());
    });
  }
  return out;
}

// Stores each measured link under both orders of the pair, so a lookup need not know which end
// reported it.
LinkCosts link_costs(const PlanningViews& views) {
  LinkCosts costs;
  // The cheapest report of a pair wins: if one end reports 20 ms and the other 30 ms, both
  // directions cost 0.010 s.
  auto keep = [&](const NodeId& a, const NodeId& b, double cost) {
    auto [it, fresh] = costs.emplace(std::make_pair(a, b), cost);
    if (!fresh && cost < it->second) it->second = cost;
  };
  // Every member reports a sample of every other: a peer's key is checked once, not once a
  // sample (the check of a point is the costliest step of the table).
  std::map<Bytes, std::optional<NodeId>> peers;
  // A key that fails to parse is remembered as an empty optional, so it too is checked once. The
  // returned reference survives later insertions because std::map does not move its elements.
  auto peer_of = [&](const Bytes& key) -> const std::optional<NodeId>& {
    auto it = peers.find(key);
    if (it == peers.end()) {
      auto id = network::node_id_from_bytes(key);
      it = peers.emplace(key, id ? std::optional<NodeId>(*id) : std::nullopt).first;
    }
    return it->second;
  };
  for (const auto& [reporter, telemetry] : views.telemetry) {
    for (const auto& sample : telemetry.links) {
      if (!sample.peer.has_value() || !(sample.rtt_ms > 0)) continue;
      const std::optional<NodeId>& peer = peer_of(sample.peer->ed25519_public_key);
      if (!peer) continue;
      // Half the round trip, in seconds: 30 ms gives 0.015.
      const double cost = double(sample.rtt_ms) / 2000.0;
      keep(reporter, *peer, cost);
      keep(*peer, reporter, cost);
    }
  }
  return costs;
}

double position_link_cost(const LinkCosts& costs, const std::map<NodeId, double>& own_link_seconds,
                          const NodeId& a, const NodeId& b) {
  if (auto it = costs.find({a, b}); it != costs.end()) return it->second;
  // An unmeasured pair is priced as the sum of both members' own links. Both must be in
  // `own_link_seconds`, or `at` throws.
  return own_link_seconds.at(a) + own_link_seconds.at(b);
}

std::vector<std::size_t> cheap_link_positions(std::span<const scheduler::Candidate> candidates,
                                              std::size_t start, std::size_t end,
                                              const NodeId& fixed, const LinkCosts& costs,
                                              const std::map<NodeId, double>& own_link_seconds,
                                              double limit,
                                              const std::function<bool(std::size_t)>& check) {
  if (end > candidates.size()) throw std::out_of_range("a ring position beyond the candidate list");
  std::vector<std::size_t> out;
  for (std::size_t i = start; i < end; ++i) {
    // Position 0 passes whatever its link costs, and its cost is not even looked up. The test for
    // the limit comes before `check`, so `check` runs only on positions within it.
    const bool eligible =
        i == 0 || position_link_cost(costs, own_link_seconds, fixed, candidates[i].node) <= limit;
    if (eligible && check(i)) out.push_back(i);
  }
  return out;
}

}  // namespace tavrin::service::planner

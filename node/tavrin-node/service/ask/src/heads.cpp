// The heads of a plan, the choice between them and the count of questions out to each.
#include "tavrin/service/ask/heads.hpp"

#include <limits>
#include <utility>

#include "tavrin/network/identity.hpp"

namespace tavrin::service::ask {
namespace {

Bytes node_bytes(const auto& node) { return node ? node->ed25519_public_key : Bytes{}; }

}  // namespace

// Replicas count as heads only when the plan has a single stage; with more stages only the first
// stage's node does. A missing node leaves an empty entry.
std::vector<Bytes> head_candidates(const v1::PlacementPlan& plan) {
  std::vector<Bytes> out;
  if (plan.edge != 0 || plan.stages.empty()) return out;
  out.push_back(node_bytes(plan.stages.front().node));
  if (plan.stages.size() == 1)
    for (const auto& replica : plan.replicas) out.push_back(node_bytes(replica.node));
  return out;
}

// Entries that do not parse as a node id are dropped and plan order is kept, which decides ties in
// choose_head.
std::vector<NodeId> plan_heads(const v1::PlacementPlan& plan) {
  std::vector<NodeId> out;
  for (const auto& bytes : head_candidates(plan))
    if (auto id = network::node_id_from_bytes(bytes)) out.push_back(*id);
  return out;
}

HeadLoad head_load(const NodeId& head, const std::map<NodeId, v1::Telemetry>& telemetry,
                   const std::map<NodeId, std::uint32_t>& asking) {
  // A head without telemetry gets the largest load, so it loses to a measured one with equally
  // many questions out.
  HeadLoad load{0, std::numeric_limits<float>::max()};
  if (auto it = asking.find(head); it != asking.end()) load.asking = it->second;
  if (auto it = telemetry.find(head); it != telemetry.end()) load.cpu_load = it->second.cpu_load;
  return load;
}

std::weak_ordering compare_heads(const HeadLoad& a, const HeadLoad& b) {
  if (a.asking != b.asking) return a.asking <=> b.asking;
  // Load only breaks ties: 1 question at load 0.9 comes before 2 at 0.1. strong_order ranks even
  // NaN, which a plain float comparison leaves unordered.
  return std::strong_order(a.cpu_load, b.cpu_load);
}

// Choosing does not count the question; until begin_asking runs, another choice may pick the same
// head.
std::optional<NodeId> choose_head(const v1::PlacementPlan& plan, const TelemetryMap& telemetry,
                                  const AskingCounts& asking) {
  const auto heads = plan_heads(plan);
  if (heads.empty()) return std::nullopt;
  return telemetry.with([&](const auto& t) {
    return asking.with([&](const auto& a) {
      std::size_t best = 0;
      HeadLoad best_load = head_load(heads[0], t, a);
      for (std::size_t i = 1; i < heads.size(); ++i) {
        const auto load = head_load(heads[i], t, a);
        if (compare_heads(load, best_load) < 0) {
          best = i;
          best_load = load;
        }
      }
      return std::optional<NodeId>(heads[best]);
    });
  });
}

// The token keeps a pointer to the counts, so they must outlive it.
AskingToken::AskingToken(AskingCounts& counts, NodeId head) : counts_(&counts), head_(head) {
  counts_->with([&](auto& c) { ++c[head_]; });
}

// The moved-from token is left with null, so one question is subtracted only once.
AskingToken::AskingToken(AskingToken&& other) noexcept
    : counts_(std::exchange(other.counts_, nullptr)), head_(other.head_) {}

AskingToken::~AskingToken() {
  if (!counts_) return;
  counts_->with([&](auto& c) {
    auto it = c.find(head_);
    if (it == c.end()) return;
    // The last question removes the entry, which head_load reads as 0; this also keeps the
    // unsigned count from wrapping.
    if (it->second <= 1)
      c.erase(it);
    else
      --it->second;
  });
}

// The caller must hold the token while the question is out; a discarded one is subtracted at once.
AskingToken begin_asking(AskingCounts& counts, const NodeId& head) {
  return AskingToken(counts, head);
}

}  // namespace tavrin::service::ask

/*
 * Draws from each plan the facts that settling needs, and folds ledger batches into the devices'
 * earnings. The log's apply reaches this code through the services registered at the end. Entries
 * of a signed batch are first held against the known plans, and both kinds of batch then take the
 * same path into the ledger. Nodes are named by the hex of their key throughout, so windows, heads
 * and earnings can be matched. The sums use integers only, which gives every member the same
 * result.
 */
#include "tavrin/service/ledger/settle.hpp"

#include <algorithm>
#include <limits>
#include <string>
#include <vector>

#include "tavrin/service/ledger/batch.hpp"
#include "tavrin/service/ledger/receipts.hpp"

namespace tavrin::service::ledger {
namespace cs = consensus::state;

namespace {

std::string hex_of(const protocol::Optional<v1::NodeId>& node) {
  return node ? to_hex(node->ed25519_public_key) : std::string();
}
std::string hex_of(const v1::WorkReceipt& receipt) { return hex_of(receipt.node); }

std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  // Compares before adding. A sum that wrapped round to a small number would slip under the bound
  // in `entry_fits_plan`.
  return a > std::numeric_limits<std::uint64_t>::max() - b
             ? std::numeric_limits<std::uint64_t>::max()
             : a + b;
}
std::uint64_t saturating_mul(std::uint64_t a, std::uint64_t b) {
  // The test for zero also guards the division.
  if (a != 0 && b > std::numeric_limits<std::uint64_t>::max() / a)
    return std::numeric_limits<std::uint64_t>::max();
  return a * b;
}

// The layers of a list of window bounds: the sum of end - begin over its pairs (0 for a pair that
// runs backwards); an odd last number is ignored.
std::uint64_t layers_of(const std::vector<std::uint32_t>& bounds) {
  // The bounds 0, 12, 24, 25 give 12 + 1 = 13.
  std::uint64_t layers = 0;
  for (std::size_t i = 0; i + 1 < bounds.size(); i += 2)
    if (bounds[i + 1] > bounds[i]) layers += bounds[i + 1] - bounds[i];
  return layers;
}

}  // namespace

cs::Known known_of_plan(const v1::PlacementPlan& plan) {
  cs::Known known;
  known.source = hex_of(plan.source);
  const auto& stages = plan.stages;
  // `try_emplace` keeps the first windows found for a node, so a later stage or a replica role
  // does not replace them.
  for (std::size_t i = 0; i < stages.size(); ++i)
    known.windows.try_emplace(hex_of(stages[i].node), stage_windows(plan, i));
  for (const auto& replica : plan.replicas) {
    // A replica takes the windows of the first stage with exactly its layer range. If none
    // matches, it gets no windows from this role.
    for (std::size_t i = 0; i < stages.size(); ++i) {
      if (stages[i].layer_begin != replica.layer_begin || stages[i].layer_end != replica.layer_end)
        continue;
      known.windows.try_emplace(hex_of(replica.node), stage_windows(plan, i));
      break;
    }
  }
  if (plan.edge == 0 && !stages.empty()) {
    // With edge 0 the first stage's node is the head; when that is the only stage, its replicas
    // are entered as heads too.
    known.heads.insert(hex_of(stages.front().node));
    if (stages.size() == 1)
      for (const auto& replica : plan.replicas) known.heads.insert(hex_of(replica.node));
  }
  return known;
}

std::optional<cs::PlanFacts> read_plan_facts(const Bytes& bytes) {
  auto plan = v1::PlacementPlan::decode(bytes);
  if (!plan) return std::nullopt;
  cs::PlanFacts facts;
  facts.version = plan->version;
  facts.ring = plan->ring;
  facts.has_stages = !plan->stages.empty();
  facts.known = known_of_plan(*plan);
  return facts;
}

bool entry_fits_plan(const std::map<std::uint64_t, cs::Known>& known,
                     const v1::LedgerEntry& entry) {
  auto checked = check_ledger_entry(entry);
  if (!checked) return false;
  // A version the ledger does not know gives nothing to compare with, so the entry is refused.
  auto plan = known.find(checked->receipts.front().plan_version);
  if (plan == known.end()) return false;
  auto fits = [&](const v1::WorkReceipt& r) {
    auto w = plan->second.windows.find(hex_of(r));
    return w != plan->second.windows.end() && w->second == r.window_bounds;
  };
  if (!std::ranges::all_of(checked->receipts, fits) || !std::ranges::all_of(checked->standby, fits))
    return false;
  // A lone receipt skips the bound below; settling enters its layer tokens as unchecked.
  if (checked->receipts.size() == 1) return true;
  // The largest token count in the ring bounds every receipt. With 100 tokens, the window 0, 12
  // allows 1,200 layer tokens, normal and standby work taken together.
  std::uint64_t tokens = 0;
  for (const auto& r : checked->receipts)
    tokens = std::max({tokens, r.tokens_received, r.tokens_sent});
  auto within = [&](const v1::WorkReceipt& r) {
    const auto bound = saturating_mul(layers_of(r.window_bounds), tokens);
    return saturating_add(r.layer_tokens, r.standby_layer_tokens) <= bound;
  };
  return std::ranges::all_of(checked->receipts, within) &&
         std::ranges::all_of(checked->standby, within);
}

void apply_ledger_batch(cs::Ledger& ledger, const v1::LedgerBatch& batch) {
  for (const auto& entry : batch.entries) {
    auto checked = check_ledger_entry(entry);
    if (!checked) continue;
    const auto version = checked->receipts.front().plan_version;
    const auto request = checked->receipts.front().request;
    // At the limit a new version pushes out the lowest one, but a version below the lowest is
    // skipped. Letting it in would start an empty request set, and requests counted before could
    // count again.
    if (ledger.settled.size() >= kSettledPlanLimit && !ledger.settled.contains(version)) {
      if (version < ledger.settled.begin()->first) continue;
      ledger.settled.erase(ledger.settled.begin());
    }
    // The request is marked before anything is credited, so a second entry for it is skipped, even
    // within the same batch.
    if (!ledger.settled[version].insert(request).second) continue;

    std::uint64_t total_layers = 0;
    for (const auto& r : checked->receipts) total_layers += layers_of(r.window_bounds);
    // These point into `checked->standby`, so they hold only within this turn of the loop.
    std::vector<const std::vector<std::uint32_t>*> failed;
    for (const auto& s : checked->standby)
      if (s.failed_checks != 0) failed.push_back(&s.window_bounds);
    const bool single = checked->receipts.size() == 1;

    // Credits one receipt. A ring receipt is caught when a standby with the same windows reports
    // failed checks: it gains a failed check and a request, but no tokens.
    auto credit = [&](const v1::WorkReceipt& r, bool ring) {
      auto& e = ledger.earned[hex_of(r)];
      const bool caught =
          ring && !r.window_bounds.empty() &&
          std::ranges::any_of(failed, [&](const auto* f) { return *f == r.window_bounds; });
      if (caught) {
        e.failed_checks += 1;
        e.requests += 1;
        return;
      }
      (single ? e.unchecked_layer_tokens : e.layer_tokens) += r.layer_tokens;
      // The request's tokens are shared out by layers. A node that ran 12 of 24 layers for 100
      // tokens has 1,200 layer tokens: 1,200 * 1,000 / 24 = 50,000, or 50 tokens. Multiplying
      // first keeps the thousandths, and the test avoids a division by zero.
      if (ring && total_layers != 0)
        e.tokens_milli += saturating_mul(r.layer_tokens, 1'000) / total_layers;
      e.standby_layer_tokens += r.standby_layer_tokens;
      e.requests += 1;
    };
    for (const auto& r : checked->receipts) credit(r, true);
    // Standby receipts add to the work counts and the requests, but not to `tokens_milli`.
    for (const auto& s : checked->standby) credit(s, false);
  }
}

void apply_signed_ledger_batch(cs::Ledger& ledger, const v1::LedgerBatch& batch,
                               const std::map<std::uint64_t, cs::Known>& known) {
  // Entries are judged one by one, so one that does not fit its plan leaves the others standing.
  v1::LedgerBatch kept;
  for (const auto& entry : batch.entries)
    if (entry_fits_plan(known, entry)) kept.entries.push_back(entry);
  apply_ledger_batch(ledger, kept);
}

void add_ledger_services(cs::ApplyServices& services) {
  services.read_plan = read_plan_facts;
  services.apply_ledger_batch = [](cs::Ledger& ledger, const Bytes& bytes) {
    auto batch = v1::LedgerBatch::decode(bytes);
    // False is kept for bytes that do not decode; a batch whose entries were all skipped still
    // gives true.
    if (!batch) return false;
    apply_ledger_batch(ledger, *batch);
    return true;
  };
  services.apply_signed_ledger_batch = [](cs::Ledger& ledger, const Bytes& bytes,
                                          const std::map<std::uint64_t, cs::Known>& known) {
    auto batch = v1::LedgerBatch::decode(bytes);
    if (!batch) return false;
    apply_signed_ledger_batch(ledger, *batch, known);
    return true;
  };
}

}  // namespace tavrin::service::ledger

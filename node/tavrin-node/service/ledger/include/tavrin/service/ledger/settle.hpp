#pragma once
// Settling ledger batches into the cluster's token ledger while the log is applied: what the
// ledger keeps of each plan, whether a signed batch's entry fits the plan it names, and the
// folding of accepted entries into the devices' earnings, each request counted once. Every member
// applies the same commands to the same state, so these read nothing but their arguments.
#include <cstdint>
#include <map>
#include <optional>

#include "tavrin/v1/plan.hpp"
#include "tavrin/v1/receipts.hpp"

#include "tavrin/common/encoding.hpp"
#include "tavrin/consensus/state/apply.hpp"
#include "tavrin/consensus/state/records.hpp"

namespace tavrin::service::ledger {

// Request sets are kept for this many plan versions.
inline constexpr std::size_t kSettledPlanLimit = 1'024;

// What the ledger keeps of a plan: its source, each node's windows, and its heads.
consensus::state::Known known_of_plan(const v1::PlacementPlan& plan);
// The facts the log's apply reads of an encoded plan; none when it does not decode.
std::optional<consensus::state::PlanFacts> read_plan_facts(const Bytes& plan);

// Whether an entry holds together and matches the windows the plan of its version gave its nodes,
// and no receipt claims more layer tokens than its windows could have run.
bool entry_fits_plan(const std::map<std::uint64_t, consensus::state::Known>& known,
                     const v1::LedgerEntry& entry);

// Folds the entries that hold together into the ledger; the others, and requests counted before,
// are skipped.
void apply_ledger_batch(consensus::state::Ledger& ledger, const v1::LedgerBatch& batch);
// The same for a signed batch, whose entries must also fit their plans.
void apply_signed_ledger_batch(consensus::state::Ledger& ledger, const v1::LedgerBatch& batch,
                               const std::map<std::uint64_t, consensus::state::Known>& known);

// The apply's services for plans and batches: decode, then settle (false: the bytes do not decode).
void add_ledger_services(consensus::state::ApplyServices& services);

}  // namespace tavrin::service::ledger

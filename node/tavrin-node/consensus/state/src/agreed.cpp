// The cluster state as one record table.
#include "tavrin/consensus/state/agreed.hpp"

#include "tavrin/common/json_record.hpp"

namespace tavrin::consensus::state {

using json::Need;

// Value-initialised, so each field starts from its own default; Machine holds this state until an
// entry or a snapshot gives it another.
Agreed empty_cluster_state() { return Agreed{}; }

Agreed clone_cluster_state(const Agreed& a) { return a; }

namespace {
// Short name that keeps the table below readable; it marks the fields that carry Need::Default.
constexpr Need D = Need::Default;
using json::field;
// Each entry ties a key of the JSON text to a member of Agreed. The key strings are a storage
// format, since the stored snapshot holds this text, so renaming one would cut a field off from
// text already written. Name, members, revoked and relays are the entries without D. A new member
// of Agreed needs an entry here too, or its value is lost when the state is written and read back.
constexpr auto kAgreed = json::record(
    "struct Agreed", field<&Agreed::name>("name"), field<&Agreed::members>("members"),
    field<&Agreed::removed>("removed", D), field<&Agreed::revoked>("revoked"),
    field<&Agreed::relays>("relays"), field<&Agreed::plan>("plan", D),
    field<&Agreed::ledger>("ledger", D), field<&Agreed::people>("people", D),
    field<&Agreed::changes>("changes", D), field<&Agreed::audit>("audit", D),
    field<&Agreed::usage>("usage", D), field<&Agreed::keys>("keys", D),
    field<&Agreed::api_network>("api_network", D), field<&Agreed::groups>("groups", D),
    field<&Agreed::reserve_spent_milli>("reserve_spent_milli", D),
    field<&Agreed::policy>("policy", D), field<&Agreed::accounts>("accounts", D),
    field<&Agreed::spent_lists>("spent_lists", D), field<&Agreed::update>("update", D),
    field<&Agreed::approvers>("approvers", D), field<&Agreed::methods>("methods", D),
    field<&Agreed::everyday_day>("everyday_day", D),
    field<&Agreed::everyday_given>("everyday_given", D),
    field<&Agreed::measure_since_ms>("measure_since_ms", D),
    field<&Agreed::known_plans>("known_plans", D), field<&Agreed::plans_signed>("plans_signed", D),
    field<&Agreed::batches_signed>("batches_signed", D), field<&Agreed::anchors>("anchors", D),
    field<&Agreed::probation>("probation", D), field<&Agreed::rings>("rings", D),
    field<&Agreed::used_approvals>("used_approvals", D),
    field<&Agreed::approvals_spent_until>("approvals_spent_until", D));
}  // namespace

TAVRIN_JSON_BY_TABLE(Agreed, kAgreed)

std::string agreed_to_json(const Agreed& a) { return json::to_json(a); }

Result<Agreed> parse_agreed_json(std::string_view text) { return json::from_json<Agreed>(text); }

}  // namespace tavrin::consensus::state

#pragma once
// The state machine of the cluster log: `apply_command` checks each command's signature and the
// signer's rights and changes `Agreed` in place. It reads no clock, file or network: members that
// apply the same log to the same state reach byte-identical states. A refused command is dropped
// silently and leaves the state as it was.
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>

#include "tavrin/consensus/state/agreed.hpp"
#include "tavrin/consensus/state/change.hpp"
#include "tavrin/consensus/state/command.hpp"
#include "tavrin/consensus/state/signing.hpp"
#include "tavrin/types/cluster_id.hpp"
#include "tavrin/types/node_id.hpp"

namespace tavrin::consensus::state {

// What the apply reads of a placement plan (decoded by the wire-message layer).
struct PlanFacts {
  std::uint64_t version = 0;
  std::uint32_t ring = 0;
  bool has_stages = false;
  Known known;  // what the state keeps of the plan under its version
};

// The services of other parts of the node that the apply calls. Each must be deterministic.
// A service left empty refuses what needs it: AddMember and plan, batch and settle commands are
// dropped; the change checks fall back to `validate_change_basic` and `describe_change_basic`.
struct ApplyServices {
  // Whether `token` is a membership token issued under the cluster key to `device`, none of whose
  // revocation ids is in `revoked`: nothing when it is not, else whether it carries the
  // administrator right.
  std::function<std::optional<bool>(const ClusterId& cluster_key, const NodeId& device,
                                    const Bytes& token, const std::set<std::string>& revoked)>
      membership_token;
  // Decodes a PlacementPlan; nothing when the bytes do not decode.
  std::function<std::optional<PlanFacts>(const Bytes& plan)> read_plan;
  // Folds an unsigned ledger batch into the ledger; false (and nothing changed) when it does not
  // decode.
  std::function<bool(Ledger& ledger, const Bytes& batch)> apply_ledger_batch;
  // Folds a signed ledger batch, judged against the known plans; false when it does not decode.
  std::function<bool(Ledger& ledger, const Bytes& batch,
                     const std::map<std::uint64_t, Known>& known)>
      apply_signed_ledger_batch;
  // The node's check of a change before it is applied: an error text refuses it.
  std::function<std::optional<std::string>(const Agreed&, const Change&,
                                           const std::optional<ClusterId>&)>
      validate_change;
  // The audit text of a change.
  std::function<std::string(const Change&)> describe_change;
};

void apply_command(Agreed& state, const Command& command,
                   const std::optional<ClusterId>& cluster_key, const ApplyServices& services = {});

// The checks the apply is built from; the node also uses them before it submits a change.
Person lookup_person(const Agreed& state, const std::string& id,
                     const std::optional<ClusterId>& cluster_key,
                     const ApplyServices& services = {});
bool may_manage_key(const Agreed& state, const std::string& signer, const std::string& owner,
                    const std::optional<ClusterId>& cluster_key,
                    const ApplyServices& services = {});

enum class Approval { Key, Phone, Refused };
Approval check_approver(const Agreed& state, const std::string& key, const Change& inner,
                        std::int64_t until_ms, const Bytes& signature, std::int64_t change_time,
                        const std::optional<ClusterId>& cluster_key,
                        const ApplyServices& services = {});
bool is_routine_change(const Agreed& state, const Change& change, std::int64_t change_time,
                       const std::optional<ClusterId>& cluster_key,
                       const ApplyServices& services = {});
// The daily allowance of a person in thousandths of a token; nothing when there is no limit.
std::optional<std::uint64_t> daily_limit_milli(const Agreed& state, const std::string& person);

std::optional<std::string> validate_change_basic(const Agreed& state, const Change& change,
                                                 const std::optional<ClusterId>& cluster_key,
                                                 const ApplyServices& services = {});
std::string describe_change_basic(const Change& change);

// Leading and trailing white space (as Unicode defines it) cut off.
std::string trim_unicode(std::string_view s);
// An IPv4/IPv6 network in CIDR form, or a plain address.
bool is_address_or_range(std::string_view text);

}  // namespace tavrin::consensus::state

#pragma once
// The check every administrator's change passes before it is signed, asked of a key app or
// written, and again when the cluster applies it: a pure function of a copy of the agreed state.
#include <optional>
#include <string>
#include <string_view>

#include "tavrin/common/error.hpp"
#include "tavrin/consensus/state/agreed.hpp"
#include "tavrin/consensus/state/change.hpp"
#include "tavrin/consensus/state/signing.hpp"
#include "tavrin/types/cluster_id.hpp"

namespace tavrin::service::log {

using consensus::state::Agreed;
using consensus::state::Change;

// Nothing when the change may go on, else the refusal for the person: a name, a share or a
// percentage out of its bounds is Invalid, a member it names that is not one NotFound, anything
// else a Precondition. `cluster_key` lets a member without a person record count as an
// administrator by its membership token.
[[nodiscard]] std::optional<Error> check_change(const Agreed& state, const Change& change,
                                                const std::optional<ClusterId>& cluster_key);
// Its sentence alone, for the cluster's apply, which only drops a change that fails it.
[[nodiscard]] std::optional<std::string> validate_change(
    const Agreed& state, const Change& change, const std::optional<ClusterId>& cluster_key);
// The checks of AddApprover, RemoveApprover and Approved.
[[nodiscard]] std::optional<Error> check_approver_change(const Agreed& state, const Change& change);

bool key_hash_taken(const Agreed& state, std::string_view hash);
// Code points 0-31 and 127-159.
bool has_control_character(std::string_view text);

}  // namespace tavrin::service::log

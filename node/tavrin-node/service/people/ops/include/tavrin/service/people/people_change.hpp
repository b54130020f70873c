#pragma once
// One road for an administrator's change: on a snapshot of the agreed state it decides whether
// this device may make the change, whether the change is well formed, and whether it needs a key
// app's approval or may go at once after the presence and clock checks; a device without the
// cluster log hands the change to a computer of the organization instead.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "tavrin/common/error.hpp"
#include "tavrin/consensus/state/agreed.hpp"
#include "tavrin/consensus/state/change.hpp"
#include "tavrin/network/endpoint.hpp"
#include "tavrin/service/people/people_parts.hpp"
#include "tavrin/types/cluster_id.hpp"

namespace tavrin::service::people {

inline constexpr std::string_view kWaitingForKey =
    "waiting for an Tavrin Key: open Tavrin Key on an administrator's computer and approve it";
inline constexpr std::string_view kTooManyWaiting =
    "too many changes wait for an Tavrin Key: approve or refuse them first";
inline constexpr std::string_view kOnlyAdmin = "only an admin changes people and tokens";

// Whether a change may go without a key app: no key app is enrolled, or the system's lock confirms
// everyday changes and this is one.
bool goes_without_key(const consensus::state::Agreed& state, const consensus::state::Change& change,
                      std::int64_t now_ms, const std::optional<ClusterId>& cluster);

// Pending `kWaitingForKey` when the change needs a key app and was queued for it (a Precondition
// `kTooManyWaiting` when the queue is full); nothing when it may be written now. Removing a member
// and the cluster's name and relays are written without the rest of the road below, yet the cluster
// takes them from a lone administrator only while no key app is enrolled or they are everyday
// changes.
std::optional<Error> queue_unless_without_key(const PeopleParts& parts,
                                              const consensus::state::Agreed& snapshot,
                                              const consensus::state::Change& change,
                                              std::int64_t now_ms);

// Nothing when the change is in the cluster log (or a computer took it, on a device without the
// log); else what the person is told: Forbidden for no administrator, the check's refusal, Pending
// `kWaitingForKey` once it was queued for a key app, a Precondition for the rest.
network::Task<std::optional<Error>> submit_people_change(PeopleParts parts,
                                                         consensus::state::Change change,
                                                         bool check_presence);
// With the presence check: people, policy, gifts, measuring, the office network and groups.
network::Task<std::optional<Error>> run_people_change(PeopleParts parts,
                                                      consensus::state::Change change);
// Without it: offering and stopping updates.
network::Task<std::optional<Error>> run_update_change(PeopleParts parts,
                                                      consensus::state::Change change);

// The name under which the device table knows this device, or "this computer".
std::string own_device_name(const PeopleParts& parts);

// Queues a change for a key app's approval under `device_name`: Pending `kWaitingForKey` once it
// waits (also when it waited already), a Precondition `kTooManyWaiting` when the queue is full.
Error queue_for_approval(ApprovalQueue& waiting, const consensus::state::Change& change,
                         std::string_view device_name);

}  // namespace tavrin::service::people

#pragma once
// The key app's side of the approval queue: the view of the waiting changes with the text each
// approval signs, refusing a waiting change, and turning a signed approval into the `Approved`
// change that carries it into the cluster log.
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "tavrin/network/endpoint.hpp"
#include "tavrin/service/people/approval_queue.hpp"
#include "tavrin/service/people/people_parts.hpp"

namespace tavrin::service::key {

inline constexpr std::string_view kNoLogHere = "only a computer of the cluster carries changes";
inline constexpr std::string_view kWaitsNoMore = "that change waits no more";
inline constexpr std::string_view kAskAgain = "that change waits no more: ask for it again";
inline constexpr std::string_view kNotBase64 = "the signature is not base64";
inline constexpr std::string_view kDoesNotHold =
    "this approval does not hold: not an enrolled key, too late, or other words";

// One waiting change as the key app sees it: `sign` is the standard base64 of its approval text
// for `until_ms`.
struct WaitingItem {
  std::string id;
  std::string what;
  std::string asked_by;
  std::int64_t since_ms = 0;
  std::int64_t until_ms = 0;
  std::string sign;
};

// Forgets the stale changes and lists the others in queue order.
std::vector<WaitingItem> waiting_view(people::ApprovalQueue& waiting, std::int64_t until_ms);

// Takes every waiting change with this id out; whether any was there.
bool refuse_waiting(people::ApprovalQueue& waiting, std::string_view id);

// The outcome of an approval: its HTTP status and text (the change's description on 200).
struct ApprovalOutcome {
  unsigned status = 200;
  std::string text;
};

// Checks the approval against the enrolled keys and, when it holds, submits the approved change
// through the cluster log; the waiting entry (in the parts' queue) goes only once the log took it.
network::Task<ApprovalOutcome> approve_waiting(people::PeopleParts parts, std::string id,
                                               std::string key, std::int64_t until_ms,
                                               std::string signature);

}  // namespace tavrin::service::key

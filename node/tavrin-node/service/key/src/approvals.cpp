// Approving and refusing the changes that wait for a key app.
#include "tavrin/service/key/approvals.hpp"

#include <algorithm>

#include "tavrin/common/ascii_case.hpp"
#include "tavrin/common/encoding.hpp"
#include "tavrin/common/time.hpp"
#include "tavrin/consensus/state/signing.hpp"
#include "tavrin/service/log/describe.hpp"
#include "tavrin/service/people/rights.hpp"

namespace tavrin::service::key {

namespace cs = consensus::state;

// Every item gets the same `until_ms`, which is also part of the text to sign. The key app must
// therefore send back exactly this time with its signature, or the approval text will differ.
std::vector<WaitingItem> waiting_view(people::ApprovalQueue& waiting, std::int64_t until_ms) {
  std::vector<WaitingItem> items;
  for (const auto& w : waiting.list(now_unix_ms()))
    items.push_back(WaitingItem{w.id, log::describe_change(w.change), w.asker, w.queued_ms,
                                until_ms, to_base64(cs::approval_text(w.change, until_ms))});
  return items;
}

bool refuse_waiting(people::ApprovalQueue& waiting, std::string_view id) {
  return waiting.remove(id);
}

// The parameters are taken by value because the coroutine suspends while the log works and must
// own them until it ends.
network::Task<ApprovalOutcome> approve_waiting(people::PeopleParts parts, std::string id,
                                               std::string key, std::int64_t until_ms,
                                               std::string signature) {
  // 1.
  if (!parts.log.runs_raft()) co_return ApprovalOutcome{409, std::string(kNoLogHere)};
  // 2.
  auto entry = parts.waiting->find(id);
  if (!entry) co_return ApprovalOutcome{404, std::string(kAskAgain)};
  // 3.
  auto signature_bytes = from_base64(signature);
  if (!signature_bytes) co_return ApprovalOutcome{400, std::string(kNotBase64)};
  // 4.
  std::ranges::transform(key, key.begin(), ascii_lower);
  // 5-6. Only an enrolled key app's approval counts here, not an administrator's phone.
  const cs::Agreed state = *parts.log.agreed();
  // The signature is checked against the change held in the queue, not against anything the caller
  // describes, and against the posted `until_ms`: a signature made for 1000 does not hold when
  // 2000 is posted.
  const auto source = people::check_approver(state, key, entry->change, until_ms, *signature_bytes,
                                             now_unix_ms(), parts.device.cluster());
  if (source != people::ApprovalSource::KeyApp)
    co_return ApprovalOutcome{403, std::string(kDoesNotHold)};
  // 7.
  cs::change::Approved approved{std::make_shared<const cs::Change>(entry->change), key, until_ms,
                                std::move(*signature_bytes)};
  // The approved change carries its own copy of the waiting one, so `entry` can still be described
  // after the log has taken it.
  auto submitting = parts.log.submit_change(cs::Change(std::move(approved)));
  auto refused = co_await std::move(submitting);
  // Returning here leaves the entry in the queue, so the change can be approved again after a
  // refusal by the log.
  if (refused) co_return ApprovalOutcome{409, std::move(*refused)};
  // 8.
  parts.waiting->remove(id);
  co_return ApprovalOutcome{200, log::describe_change(entry->change)};
}

}  // namespace tavrin::service::key

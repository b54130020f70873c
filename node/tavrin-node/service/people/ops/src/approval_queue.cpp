// The queue of changes that wait for a key app's approval.
#include "tavrin/service/people/approval_queue.hpp"

#include <sodium.h>

#include <algorithm>
#include <array>

#include "tavrin/common/encoding.hpp"
#include "tavrin/service/log/presence.hpp"
#include "tavrin/service/people/people_change.hpp"

namespace tavrin::service::people {

namespace {

// Whether a change queued at `queued_ms` is still kept at `now_ms` (in 128 bits: the times are the
// system clock's and may be anything).
bool still_kept(std::int64_t queued_ms, std::int64_t now_ms) {
  // The cast comes before the subtraction, so the difference cannot overflow. A change exactly
  // kKeepMs old is dropped; one queued "later" than now, after the clock was set back, has a
  // negative age and is kept.
  return static_cast<__int128>(now_ms) - queued_ms < ApprovalQueue::kKeepMs;
}

void forget_stale(std::vector<WaitingChange>& waiting, std::int64_t now_ms) {
  std::erase_if(waiting, [&](const WaitingChange& w) { return !still_kept(w.queued_ms, now_ms); });
}

std::string random_id() {
  // Eight random bytes become an id of 16 hexadecimal characters.
  std::array<std::uint8_t, 8> bytes{};
  randombytes_buf(bytes.data(), bytes.size());
  return to_hex(bytes);
}

}  // namespace

ApprovalQueue::Queued ApprovalQueue::add(consensus::state::Change change, std::string asker,
                                         std::int64_t now_ms) {
  // Everything happens inside one call of `with`, so the tests and the insertion see the same
  // list.
  return waiting_.with([&](std::vector<WaitingChange>& waiting) {
    // Goes first, or an expired change could take up room or answer already_waiting for a new one.
    forget_stale(waiting, now_ms);
    // Compares the change alone: asking again, even from another asker, neither adds an entry nor
    // prolongs the first. It stands before the room test, so a repeat is recognised in a full
    // queue too.
    if (std::ranges::any_of(waiting, [&](const WaitingChange& w) { return w.change == change; }))
      return Queued::already_waiting;
    if (waiting.size() >= kRoom) return Queued::full;
    waiting.push_back(WaitingChange{random_id(), std::move(change), std::move(asker), now_ms});
    return Queued::added;
  });
}

std::vector<WaitingChange> ApprovalQueue::list(std::int64_t now_ms) {
  return waiting_.with([&](std::vector<WaitingChange>& waiting) {
    forget_stale(waiting, now_ms);
    // Returns a copy, which the caller can use after the queue has changed.
    return waiting;
  });
}

// Const, so it passes over expired changes where list would erase them.
std::size_t ApprovalQueue::count(std::int64_t now_ms) const {
  return waiting_.with([&](const std::vector<WaitingChange>& waiting) {
    return static_cast<std::size_t>(std::ranges::count_if(
        waiting, [&](const WaitingChange& w) { return still_kept(w.queued_ms, now_ms); }));
  });
}

std::optional<WaitingChange> ApprovalQueue::find(std::string_view id) const {
  return waiting_.with(
      [&](const std::vector<WaitingChange>& waiting) -> std::optional<WaitingChange> {
        auto it = std::ranges::find(waiting, id, &WaitingChange::id);
        if (it == waiting.end()) return std::nullopt;
        // A copy, which outlives the entry's removal.
        return *it;
      });
}

// True only for the call that took the entry out; a second one with the same id gets false.
bool ApprovalQueue::remove(std::string_view id) {
  return waiting_.with([&](std::vector<WaitingChange>& waiting) {
    return std::erase_if(waiting, [&](const WaitingChange& w) { return w.id == id; }) > 0;
  });
}

Error queue_for_approval(ApprovalQueue& waiting, const consensus::state::Change& change,
                         std::string_view device_name) {
  switch (waiting.add(change, std::string(device_name), log::now_unix_ms())) {
    case ApprovalQueue::Queued::added:
    // A repeated change answers like a new one, since both now wait for the same approval.
    case ApprovalQueue::Queued::already_waiting:
      return Error(ErrorKind::Pending, std::string(kWaitingForKey));
    case ApprovalQueue::Queued::full: break;
  }
  return Error(ErrorKind::Precondition, std::string(kTooManyWaiting));
}

}  // namespace tavrin::service::people

/*
 * Keeps the work counts of requests, with one mutex over the open entries, the totals and the
 * finished list. Work added to a request opens its entry if needed and goes into the totals at the
 * same time. Finishing moves the entry to the finished list, which stays until it is taken; the
 * totals are not reduced by either.
 */
#include "tavrin/ring/work.hpp"

namespace tavrin::ring {

// A new count must be added here too, or it stays out of the open entries and totals.
WorkCounts& WorkCounts::operator+=(const WorkCounts& o) {
  layer_tokens += o.layer_tokens;
  standby_layer_tokens += o.standby_layer_tokens;
  tokens_received += o.tokens_received;
  tokens_sent += o.tokens_sent;
  checks += o.checks;
  failed_checks += o.failed_checks;
  return *this;
}

void WorkAccounting::add_work(std::uint64_t request, const WorkCounts& delta) {
  std::lock_guard lock(ledger_);
  open_[request] += delta;
  totals_ += delta;
}

std::optional<WorkCounts> WorkAccounting::finish_request_work(std::uint64_t request) {
  std::lock_guard lock(ledger_);
  auto it = open_.find(request);
  if (it == open_.end()) return std::nullopt;
  WorkCounts counts = it->second;
  open_.erase(it);
  // When the list is full the request is still closed and its counts returned, but they are not
  // listed.
  if (finished_.size() < kFinishedLimit) finished_.emplace_back(request, counts);
  return counts;
}

std::optional<WorkCounts> WorkAccounting::open_counts(std::uint64_t request) const {
  std::lock_guard lock(ledger_);
  auto it = open_.find(request);
  if (it == open_.end()) return std::nullopt;
  return it->second;
}

WorkCounts WorkAccounting::totals() const {
  std::lock_guard lock(ledger_);
  return totals_;
}

std::vector<std::pair<std::uint64_t, WorkCounts>> WorkAccounting::finished() const {
  std::lock_guard lock(ledger_);
  return finished_;
}

std::vector<std::pair<std::uint64_t, WorkCounts>> WorkAccounting::take_finished() {
  std::lock_guard lock(ledger_);
  // The swap under the lock hands each entry out once and makes room for new ones.
  return std::exchange(finished_, {});
}

}  // namespace tavrin::ring

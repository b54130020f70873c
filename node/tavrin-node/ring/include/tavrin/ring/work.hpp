#pragma once
// The node's accounting of ring work: six counters per request, open while the request runs,
// then closed into a bounded list of finished requests.
#include <cstddef>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

namespace tavrin::ring {

struct WorkCounts {
  std::uint64_t layer_tokens = 0;
  std::uint64_t standby_layer_tokens = 0;
  std::uint64_t tokens_received = 0;
  std::uint64_t tokens_sent = 0;
  std::uint64_t checks = 0;
  std::uint64_t failed_checks = 0;

  WorkCounts& operator+=(const WorkCounts& o);
  friend bool operator==(const WorkCounts&, const WorkCounts&) = default;
};

// Shared by every ring context of a node; safe to use from any thread.
class WorkAccounting {
 public:
  static constexpr std::size_t kFinishedLimit = 4096;

  // Adds the delta to the request's open entry (made when missing) and to the totals.
  void add_work(std::uint64_t request, const WorkCounts& delta);
  // Closes the request's entry: its counts, or nothing when it was not open.
  std::optional<WorkCounts> finish_request_work(std::uint64_t request);

  std::optional<WorkCounts> open_counts(std::uint64_t request) const;
  WorkCounts totals() const;
  std::vector<std::pair<std::uint64_t, WorkCounts>> finished() const;
  // The finished requests in the order they finished; the list is left empty.
  std::vector<std::pair<std::uint64_t, WorkCounts>> take_finished();

 private:
  mutable std::mutex ledger_;
  std::map<std::uint64_t, WorkCounts> open_;
  WorkCounts totals_;
  std::vector<std::pair<std::uint64_t, WorkCounts>> finished_;
};

inline void add_work(WorkAccounting& work, std::uint64_t request, const WorkCounts& delta) {
  work.add_work(request, delta);
}
inline std::optional<WorkCounts> finish_request_work(WorkAccounting& work, std::uint64_t request) {
  return work.finish_request_work(request);
}

}  // namespace tavrin::ring

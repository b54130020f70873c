#pragma once
// The log of the requests that the model-serving routes served lately, newest last: at most 1000
// records, the oldest dropped first, one log for the node process behind one lock. The panel's list
// of recent requests reads it through GET "/requests/recent".
#include <cstddef>
#include <cstdint>
#include <deque>
#include <limits>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace tavrin::api {

struct RequestRecord {
  std::uint64_t id = 0;    // counted from 1 since the node started
  std::int64_t at_ms = 0;  // when it came, Unix milliseconds
  std::string endpoint;    // the route that served it
  std::string agent;
  // The NAME of the cluster key that the request used, never the key's text; none without a key.
  std::optional<std::string> key;
  // The SHA-256 of that key in lower-case hexadecimal, for the usage book; never shown.
  std::optional<std::string> key_hash;
  std::uint16_t status = 0;
  std::uint32_t tokens_in = 0;
  std::uint32_t tokens_out = 0;
  std::uint64_t ms = 0;
  std::optional<std::uint64_t> first_token_ms;
  std::optional<std::uint32_t> queued;
  friend bool operator==(const RequestRecord&, const RequestRecord&) = default;
};

class RecentRequests {
 public:
  static constexpr std::size_t kMost = 1000;

  // Appends a record under the next id and gives that id.
  std::uint64_t add(RequestRecord record);
  // Changes the record of `id` when it is still kept; false when it was dropped.
  template <class Change>
  bool update(std::uint64_t id, Change&& change) {
    std::lock_guard guard(mutex_);
    for (auto it = records_.rbegin(); it != records_.rend(); ++it) {
      if (it->id != id) continue;
      change(*it);
      return true;
    }
    return false;
  }
  // Copies of the newest `limit` records (all of them by default), newest first.
  std::vector<RequestRecord> newest(
      std::size_t limit = std::numeric_limits<std::size_t>::max()) const;

 private:
  mutable std::mutex mutex_;
  std::deque<RequestRecord> records_;
  std::uint64_t last_id_ = 0;
};

// The node process's log.
RecentRequests& recent_requests();

// {"agent","atMs","endpoint","firstTokenMs","key","ms","queued","status","tokensIn","tokensOut"},
// an absent value as null.
nlohmann::ordered_json recent_request_json(const RequestRecord& record);

}  // namespace tavrin::api

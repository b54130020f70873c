// The log of recent requests.
#include "tavrin/api/recent_requests.hpp"

#include <algorithm>
#include <utility>

namespace tavrin::api {

// Keeps a bounded log of requests in memory and turns its records into JSON. add() numbers records
// from a counter that dropping old ones does not rewind, and newest() copies them out under the
// same mutex, so callers hold no reference into the log.
std::uint64_t RecentRequests::add(RequestRecord record) {
  std::lock_guard guard(mutex_);
  record.id = ++last_id_;
  records_.push_back(std::move(record));
  while (records_.size() > kMost) records_.pop_front();
  return last_id_;
}

std::vector<RequestRecord> RecentRequests::newest(std::size_t limit) const {
  std::lock_guard guard(mutex_);
  // With 3 records and a limit of 50 this gives 3, which keeps the reverse iterator below in
  // range.
  const std::size_t n = std::min(limit, records_.size());
  return std::vector<RequestRecord>(records_.rbegin(),
                                    records_.rbegin() + static_cast<std::ptrdiff_t>(n));
}

RecentRequests& recent_requests() {
  static RecentRequests log;
  return log;
}

nlohmann::ordered_json recent_request_json(const RequestRecord& r) {
  auto optional = [](const auto& v) {
    return v ? nlohmann::ordered_json(*v) : nlohmann::ordered_json(nullptr);
  };
  nlohmann::ordered_json j;
  j["agent"] = r.agent;
  j["atMs"] = r.at_ms;
  j["endpoint"] = r.endpoint;
  j["firstTokenMs"] = optional(r.first_token_ms);
  j["key"] = optional(r.key);
  j["ms"] = r.ms;
  j["queued"] = optional(r.queued);
  j["status"] = r.status;
  j["tokensIn"] = r.tokens_in;
  j["tokensOut"] = r.tokens_out;
  return j;
}

}  // namespace tavrin::api

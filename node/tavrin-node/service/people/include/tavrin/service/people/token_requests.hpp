#pragma once
// Requests for more tokens: the `Request` record with its JSON form, and the computer's list of
// open requests (lock "requests"), trimmed of old, answered and former members' requests when read.
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "tavrin/common/error.hpp"
#include "tavrin/common/json.hpp"
#include "tavrin/consensus/state/agreed.hpp"

namespace tavrin::service::people {

// One ask of a person for more tokens. JSON: an object with the four members in any order (others
// passed over) or the array [member, tokens, reason, at_ms]; all four are required.
struct Request {
  std::string member;        // member id text of the device whose person asks
  std::uint64_t tokens = 0;  // whole tokens asked for
  std::string reason;        // the person's words
  std::int64_t at_ms = 0;    // when, Unix milliseconds
  friend bool operator==(const Request&, const Request&) = default;
};

void write_json(json::Writer& w, const Request& v);
[[nodiscard]] Result<void> read_json(json::Reader& r, Request& v);

// A JSON array of requests; one element that fails fails the whole list, naming the field or count.
[[nodiscard]] Result<std::vector<Request>> read_request_list(std::string_view json_text);
// The same list held in a generic JSON value (as the admin view carries it).
[[nodiscard]] Result<std::vector<Request>> read_request_values(const nlohmann::ordered_json& value);

// Whether an administrator gave tokens to the asking member at or after the ask: an audit entry not
// earlier than `at_ms` whose text begins "Gave " + the first 10 characters of `member` + " ".
bool request_answered(const Request& request, const std::vector<consensus::state::Entry>& audit);

inline constexpr std::int64_t kRequestLifetimeMs = 259'200'000;  // three days
inline constexpr std::int64_t kAskAgainAfterMs = 60'000;
inline constexpr std::size_t kMaxOpenRequests = 500;

// Records an ask in `list` (arrival order, oldest first); the caller holds the lock "requests".
// Refuses "you asked a moment ago" (kind Refused, the list unchanged) while the same member's kept
// ask is less than a minute older (an ask dated before the kept one counts too); otherwise the
// member's earlier ask gives way to it at the end, and past 500 asks the oldest is dropped.
[[nodiscard]] Result<void> add_token_request(std::vector<Request>& list, Request request);
// Drops every ask of `member` from `list`; none is no fault.
void remove_member_requests(std::vector<Request>& list, std::string_view member);

// The requests for tokens that reached this computer, in arrival order, behind the lock "requests".
class OpenRequests {
 public:
  // add_token_request under the lock.
  [[nodiscard]] Result<void> add(Request request);

  // The open requests, newest first (equal times keep arrival order). Drops from the kept list, for
  // good, the asks three days old or older at `now_ms`, those of ids that are no longer members and
  // those answered by a gift.
  std::vector<Request> token_requests(const consensus::state::Agreed& snapshot,
                                      std::int64_t now_ms);

  // Drops every ask of `member` (an administrator left them for later); none is no fault.
  void drop_member(std::string_view member);

  // A copy of the list as it stands, in arrival order.
  std::vector<Request> list() const;

 private:
  mutable std::mutex requests_;
  std::vector<Request> list_;
};

}  // namespace tavrin::service::people

// Requests for tokens: the record's JSON form and the computer's list of open requests.
#include "tavrin/service/people/token_requests.hpp"

#include <algorithm>

#include "tavrin/common/json_io.hpp"
#include "tavrin/common/json_record.hpp"

namespace tavrin::service::people {

namespace {
// The quoted names are the JSON keys of a request. Changing one changes the text form, even when
// the C++ member keeps its name.
constexpr auto kRequest =
    json::record("struct Request", json::field<&Request::member>("member"),
                 json::field<&Request::tokens>("tokens"), json::field<&Request::reason>("reason"),
                 json::field<&Request::at_ms>("at_ms"));
}  // namespace

TAVRIN_JSON_BY_TABLE(Request, kRequest)

Result<std::vector<Request>> read_request_list(std::string_view json_text) {
  return json::from_json<std::vector<Request>>(json_text);
}

Result<std::vector<Request>> read_request_values(const nlohmann::ordered_json& value) {
  // The generic value holds no repeated keys; written out again it reads by the same strict rules.
  json::Writer w;
  w.value(value);
  return read_request_list(std::string_view(w.str()));
}

// A request has no link to the gift that answers it, so the audit text is matched instead: an
// entry no older than the request that starts with "Gave ", the first ten characters of the member
// id and a space. A request made at 1000 is answered by such an entry at 1000 but not by one at
// 999. The wording here must stay equal to that of the audit entries.
bool request_answered(const Request& request, const std::vector<consensus::state::Entry>& audit) {
  const std::string prefix = "Gave " + request.member.substr(0, 10) + " ";
  return std::ranges::any_of(audit, [&](const consensus::state::Entry& e) {
    return e.unix_ms >= request.at_ms && e.what.starts_with(prefix);
  });
}

// Keeps at most one request for a member, in the order of adding. A refusal returns before the
// list is touched, so the earlier request stays.
Result<void> add_token_request(std::vector<Request>& list, Request request) {
  // The subtraction is done in 128 bits because the difference of two 64-bit times can overflow 64
  // bits.
  for (const Request& r : list) {
    // A later or equal entry counts too: the difference is then not positive.
    if (r.member == request.member &&
        static_cast<__int128>(request.at_ms) - r.at_ms < kAskAgainAfterMs)
      return fail(ErrorKind::Refused, "you asked a moment ago");
  }
  remove_member_requests(list, request.member);
  list.push_back(std::move(request));
  // One entry was added, so dropping one is enough to bring a full list back to the limit. The
  // front is the entry added longest ago, whatever its at_ms says.
  if (list.size() > kMaxOpenRequests) list.erase(list.begin());
  return {};
}

void remove_member_requests(std::vector<Request>& list, std::string_view member) {
  std::erase_if(list, [&](const Request& r) { return r.member == member; });
}

Result<void> OpenRequests::add(Request request) {
  std::lock_guard lock(requests_);
  return add_token_request(list_, std::move(request));
}

// Reading also cleans up: requests that are too old, come from someone no longer a member, or are
// answered in the audit are erased from the stored list for good.
std::vector<Request> OpenRequests::token_requests(const consensus::state::Agreed& snapshot,
                                                  std::int64_t now_ms) {
  std::lock_guard lock(requests_);
  std::erase_if(list_, [&](const Request& r) {
    return static_cast<__int128>(now_ms) - r.at_ms >= kRequestLifetimeMs ||
           !snapshot.members.contains(r.member) || request_answered(r, snapshot.audit);
  });
  // The copy is sorted, not the stored list, because add_token_request relies on the order of
  // adding to find the entry to drop.
  std::vector<Request> open = list_;
  // Newest first. The stable sort keeps requests with equal times in the order they were added.
  std::ranges::stable_sort(open, std::ranges::greater{}, &Request::at_ms);
  return open;
}

void OpenRequests::drop_member(std::string_view member) {
  std::lock_guard lock(requests_);
  remove_member_requests(list_, member);
}

// Returns a copy without cleaning up, so it can still hold requests that token_requests would
// erase.
std::vector<Request> OpenRequests::list() const {
  std::lock_guard lock(requests_);
  return list_;
}

}  // namespace tavrin::service::people

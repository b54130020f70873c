// The handoff grant: one slot, stored by POST and emptied by GET, for callers on this computer.
#include "tavrin/api/dialects/handoff.hpp"

#include <utility>

#include "tavrin/api/guard.hpp"
#include "tavrin/api/json_reply.hpp"
#include "tavrin/common/trim.hpp"
#include "tavrin/common/utf8.hpp"

namespace tavrin::api {
namespace {

// Passes a short grant from one local caller to another through a single slot. POST checks the
// text with read_grant and stores it with the current time; GET takes it out, so it can be read
// once. Both routes share one GrantSlot, whose mutex covers the grant and its time together, and
// both check the request's origin before touching the slot.
bool is_grant_character(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '_';
}

Response empty_grant_answer(unsigned status) {
  Response r;
  r.status = status;
  return r;
}

}  // namespace

std::optional<std::string> read_grant(std::string_view body) {
  if (!is_valid_utf8(body)) return std::nullopt;
  const std::string_view grant = trim_unicode(body);
  // The length is measured after trimming: 22 characters and a line break are accepted as 22.
  if (grant.size() < 22 || grant.size() > 64) return std::nullopt;
  for (const char c : grant)
    if (!is_grant_character(c)) return std::nullopt;
  return std::string(grant);
}

// A newer grant replaces one still waiting, and its lifetime starts afresh.
void GrantSlot::store(std::string grant, Clock::time_point now) {
  const std::lock_guard lock(mutex_);
  grant_ = std::move(grant);
  stored_ = now;
}

std::optional<std::string> GrantSlot::take(Clock::time_point now) {
  std::optional<std::string> grant;
  Clock::time_point stored;
  {
    const std::lock_guard lock(mutex_);
    // The swap empties the slot whatever the age, so an expired grant is dropped as well. At
    // exactly kGrantLifetime it already counts as expired.
    grant.swap(grant_);
    stored = stored_;
  }
  if (grant && now - stored >= kGrantLifetime) return std::nullopt;
  return grant;
}

Router handoff_router(std::shared_ptr<GrantSlot> slot,
                      std::function<GrantSlot::Clock::time_point()> now) {
  Router router;
  router.route(http::verb::post, "/handoff/v1/grant",
               [slot, now](Request request) -> boost::asio::awaitable<Response> {
                 if (!origin_is_local(request)) co_return not_local();
                 auto grant = read_grant(request.message.body());
                 if (!grant) co_return empty_grant_answer(400);
                 slot->store(std::move(*grant), now());
                 co_return empty_grant_answer(204);
               });
  router.route(http::verb::get, "/handoff/v1/grant",
               [slot, now](Request request) -> boost::asio::awaitable<Response> {
                 // Checked before take, or a refused caller would still empty the slot.
                 if (!origin_is_local(request)) co_return not_local();
                 auto grant = slot->take(now());
                 // An empty slot and an expired grant get the same answer.
                 if (!grant) co_return empty_grant_answer(204);
                 Response r = Response::text(200, "text/plain; charset=utf-8", std::move(*grant));
                 // The grant is for one reading, so no cache may keep a copy.
                 r.headers.emplace_back("cache-control", "no-store");
                 co_return r;
               });
  return router;
}

Router handoff_router() {
  // One slot for the node process, whichever router serves it.
  static const auto slot = std::make_shared<GrantSlot>();
  return handoff_router(slot, [] { return GrantSlot::Clock::now(); });
}

}  // namespace tavrin::api

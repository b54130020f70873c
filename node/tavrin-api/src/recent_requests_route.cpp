// GET "/requests/recent": the panel's list of recent requests, for this computer's own pages only.
#include <string>

#include "tavrin/api/guard.hpp"
#include "tavrin/api/json_reply.hpp"
#include "tavrin/api/plain_routes.hpp"
#include "tavrin/api/recent_requests.hpp"
#include "tavrin/common/json.hpp"

namespace tavrin::api {
namespace {

boost::asio::awaitable<Response> answer_recent(Request request) {
  if (!origin_is_local(request)) co_return not_local();
  // The copy is taken under the log's lock; the JSON is written after it is released.
  const auto records = recent_requests().newest(RecentRequests::kMost);
  json::Writer w;
  w.begin_object();
  w.key("most");
  w.u64(RecentRequests::kMost);
  w.key("requests");
  w.begin_array();
  for (const auto& record : records) w.value(recent_request_json(record));
  w.end_array();
  w.end_object();
  co_return Response::text(200, "application/json", w.take());
}

}  // namespace

Handler recent_requests_handler() {
  return [](Request request) { return answer_recent(std::move(request)); };
}

}  // namespace tavrin::api

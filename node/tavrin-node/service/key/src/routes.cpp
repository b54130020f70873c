// The key app's routes.
#include "tavrin/service/key/routes.hpp"

#include <algorithm>
#include <expected>

#include <nlohmann/json.hpp>

#include "tavrin/api/json_reply.hpp"
#include "tavrin/common/ascii_case.hpp"
#include "tavrin/common/encoding.hpp"
#include "tavrin/common/json_io.hpp"
#include "tavrin/common/time.hpp"
#include "tavrin/common/trim.hpp"
#include "tavrin/service/key/approvals.hpp"
#include "tavrin/service/key/bodies.hpp"
#include "tavrin/service/people/people_change.hpp"
#include "tavrin/service/people/rights.hpp"

namespace tavrin::service::key {

namespace {

namespace cs = consensus::state;
using api::Request;
using api::Response;
using Json = nlohmann::json;  // keys in byte order
using api::json_reply;

// The body as its record, or the 400 answer that tells why it does not read.
template <class T>
std::expected<T, Response> body_of(const Request& request) {
  // The template argument picks the record table. A body that does not read becomes a finished 400
  // answer, which the handlers return as it is.
  auto read = json::from_json<T>(request.message.body());
  if (!read) return std::unexpected(api::json_error(400, "the request: " + read.error().message));
  return std::move(*read);
}

// Enrolling and removing both pass the key through here, so "AB" and "ab" name the same approver.
std::string lower(std::string text) {
  std::ranges::transform(text, text.begin(), ascii_lower);
  return text;
}

// Holds its own share of the parts, so they stay alive while the change is under way. A change
// that must wait for a key also comes back through `refused`, and `change_response` tells it
// apart.
network::Task<Response> submitted(std::shared_ptr<const KeyParts> parts, cs::Change change) {
  auto submitting = people::run_people_change(parts->people, std::move(change));
  auto refused = co_await std::move(submitting);
  co_return change_response(refused);
}

Response key_state(const KeyParts& parts) {
  if (!parts.people.log.runs_raft()) return api::json_error(409, kNoChangesHere);
  // One copy of the agreed state serves the whole answer, so the keys, the methods and the admin
  // flag belong to the same moment.
  const cs::Agreed state = *parts.people.log.agreed();
  const auto cluster = parts.people.device.cluster();
  Json keys = Json::array();
  for (const auto& [key, approver] : state.approvers)
    keys.push_back(Json{{"addedMs", approver.added_ms}, {"key", key}, {"name", approver.name}});
  Json waiting = Json::array();
  // The deadline is nine minutes from now and is signed into each text, so every state request
  // offers new texts to sign. Listing also drops the stale changes from the queue.
  for (const auto& w : waiting_view(*parts.people.waiting, now_unix_ms() + kOfferedApprovalMs))
    waiting.push_back(Json{{"askedBy", w.asked_by},
                           {"atMs", w.since_ms},
                           {"id", w.id},
                           {"sign", w.sign},
                           {"untilMs", w.until_ms},
                           {"what", w.what}});
  // "admin" is about this device's own id, and "organization" tells only whether a policy exists,
  // not what it says.
  return json_reply(
      200, Json{{"admin", people::is_admin(state, to_hex(parts.people.device.id().bytes), cluster)},
                {"cluster", cluster.text()},
                {"keys", std::move(keys)},
                {"methods",
                 {{"phone", state.methods.phone},
                  {"systemLock", state.methods.system_lock},
                  {"tokensADay", state.methods.tokens_a_day}}},
                {"name", parts.cluster_name()},
                {"organization", state.policy.has_value()},
                {"waiting", std::move(waiting)}});
}

}  // namespace

api::Layer key_app_guard() {
  return [](api::Handler next) -> api::Handler {
    // `next` lives in the closure and not in the coroutine's frame, so the returned handler must
    // outlive each request that it is still answering.
    return [next = std::move(next)](Request request) -> network::Task<Response> {
      // The mere presence of the header counts, whatever its value. Browsers send it with
      // cross-origin requests and with posts, so such a request stops here before its body is
      // read.
      const bool from_page = request.message.find("origin") != request.message.end();
      if (from_page || request.header("x-tavrin-key") != "1")
        co_return api::json_error(403, kOnlyKeyApp);
      auto answering = next(std::move(request));
      co_return co_await std::move(answering);
    };
  };
}

Response change_response(const std::optional<Error>& refused) {
  if (!refused) return json_reply(200, Json{{"ok", true}});
  // Must come before the general refusal: a waiting change arrives as an error too and would
  // otherwise be answered 409 as if it had failed.
  if (refused->is(ErrorKind::Pending))
    return json_reply(202, Json{{"message", refused->message}, {"waiting", true}});
  return api::json_error(409, refused->message);
}

api::Router key_routes(KeyParts held) {
  namespace http = api::http;
  // The handlers share this one object, each through its own copy of the pointer, so the parts
  // live as long as any handler does.
  auto parts = std::make_shared<const KeyParts>(std::move(held));
  api::Router router;
  router.route(http::verb::get, "/key/v1/state",
               [parts](Request) -> network::Task<Response> { co_return key_state(*parts); });
  router.route(
      http::verb::post, "/key/v1/enroll", [parts](Request request) -> network::Task<Response> {
        auto enroll = body_of<Enroll>(request);
        if (!enroll) co_return std::move(enroll.error());
        // The reader keeps the body's text as sent, so the cleaning happens here: key "AB" with
        // name " Ann " is enrolled as "ab" and "Ann".
        cs::Change change =
            cs::change::AddApprover{lower(enroll->key), std::string(trim_unicode(enroll->name))};
        auto submitting = submitted(parts, std::move(change));
        co_return co_await std::move(submitting);
      });
  router.route(
      http::verb::post, "/key/v1/ask", [parts](Request request) -> network::Task<Response> {
        auto ask = body_of<Ask>(request);
        if (!ask) co_return std::move(ask.error());
        cs::Change change;
        // The word must match exactly. "methods" sets all three values at once, and a missing one
        // takes its default: {"what":"methods","phone":true} also asks for no system lock and 0
        // tokens a day.
        if (ask->what == "remove")
          change = cs::change::RemoveApprover{lower(ask->key)};
        else if (ask->what == "methods")
          change =
              cs::change::SetMethods{cs::Methods{ask->system_lock, ask->phone, ask->tokens_a_day}};
        else
          co_return api::json_error(400, kMethodsOrRemove);
        auto submitting = submitted(parts, std::move(change));
        co_return co_await std::move(submitting);
      });
  router.route(http::verb::post, "/key/v1/approve",
               [parts](Request request) -> network::Task<Response> {
                 auto approve = body_of<Approve>(request);
                 if (!approve) co_return std::move(approve.error());
                 auto approving =
                     approve_waiting(parts->people, std::move(approve->id), std::move(approve->key),
                                     approve->until_ms, std::move(approve->signature));
                 ApprovalOutcome outcome = co_await std::move(approving);
                 // The outcome's text has two meanings: the description of the change on 200, and
                 // the reason for the refusal on any other status.
                 if (outcome.status == 200)
                   co_return json_reply(200, Json{{"ok", true}, {"what", outcome.text}});
                 co_return api::json_error(outcome.status, outcome.text);
               });
  router.route(http::verb::post, "/key/v1/refuse",
               [parts](Request request) -> network::Task<Response> {
                 auto refuse = body_of<ById>(request);
                 if (!refuse) co_return std::move(refuse.error());
                 // Refusing the same id a second time gives 404, because the first call took the
                 // change out.
                 if (!refuse_waiting(*parts->people.waiting, refuse->id))
                   co_return api::json_error(404, kWaitsNoMore);
                 co_return json_reply(200, Json{{"ok", true}});
               });
  router.route(http::verb::get, "/phone/v1/view", [parts](Request) -> network::Task<Response> {
    // Works on a copy, and there is none until a view has been stored; that case is answered 404.
    auto view = parts->people.admin_view->copy();
    if (!view) co_return api::json_error(404, kNoView);
    co_return Response::text(200, "application/json", view->dump());
  });
  // Put on once all the routes are in place, the phone's view included; a new route belongs above
  // this line.
  router.layer(key_app_guard());
  return router;
}

}  // namespace tavrin::service::key

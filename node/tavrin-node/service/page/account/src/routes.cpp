// The account routes and the pass-through of the page's calls to the centre.
#include "tavrin/service/page/account/routes.hpp"
#include "tavrin/service/page/jobs/page_route.hpp"

#include <nlohmann/json.hpp>

#include "tavrin/api/json_reply.hpp"
#include "tavrin/service/page/account/account.hpp"
#include "tavrin/service/page/jobs/page_names.hpp"

namespace tavrin::service::page::account {
using Json = nlohmann::json;

namespace {

// Follows the host's name in the message: "centre.tavrin.app signed in with no tokens".
constexpr std::string_view kNoTokens = " signed in with no tokens";

Response reply(unsigned status, const Json& body) {
  // Texts that are not valid UTF-8 get replacement characters here instead of making dump throw
  // inside a handler.
  Response r = Response::text(status, "application/json",
                              body.dump(-1, ' ', false, Json::error_handler_t::replace));
  r.headers.emplace_back("cache-control", "no-store");
  return r;
}
Response refusal(unsigned status, std::string_view message) {
  return reply(status, Json{{"error", message}});
}

// The unreserved characters of URIs, compared by range so that the result does not depend on the
// locale.
bool unreserved(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '.' || c == '_' || c == '~';
}

// The path as it goes to the centre: each segment percent-encoded again.
std::string encoded_path(std::string_view path) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  // The slashes stay as separators and the rest is encoded byte by byte: a space becomes "%20",
  // the two bytes of "é" become "%C3%A9", and a "%" in the path becomes "%25".
  for (char c : path) {
    if (c == '/' || unreserved(c)) {
      out += c;
      continue;
    }
    // Without the unsigned type, a byte above 127 could be negative and index outside kHex.
    const auto byte = static_cast<unsigned char>(c);
    out += '%';
    out += kHex[byte >> 4];
    out += kHex[byte & 15];
  }
  return out;
}

// Shared by all the handlers and never changed after account_routes builds it. Each handler takes
// the shared_ptr by value, which keeps it alive while the coroutine waits.
struct Routes {
  fs::path data;
  CentreSettings centre;
};

asio::awaitable<Response> get_account(std::shared_ptr<const Routes> routes, Request request) {
  const auto kept = read_account(routes->data);
  // Not being signed in is an answer, not an error: the status is 200 and "email" is null, both
  // without an account and with a refresh token that has run out.
  co_return reply(
      200, Json{{"email", signed_in(kept, now_unix_seconds()) ? Json(kept->email) : Json()}});
}

asio::awaitable<Response> adopt_account(std::shared_ptr<const Routes> routes, Request request) {
  // The body must be a whole Kept record, tokens included. It replaces the account that was there,
  // and the reply repeats only the address.
  auto kept = read_kept(request.message.body());
  if (!kept) co_return refusal(400, kNotAnAccount);
  if (auto written = write_account(routes->data, *kept); !written)
    co_return refusal(500, written.error().message);
  co_return reply(200, Json{{"email", kept->email}});
}

asio::awaitable<Response> forget_account(std::shared_ptr<const Routes> routes, Request request) {
  // Works on this device alone: the centre is not told, and forgetting with no account also
  // succeeds.
  remove_account(routes->data);
  co_return jobs::no_content();
}

// A sign-in path: the centre's tokens are kept and only the address reaches the page.
asio::awaitable<Response> sign_in(const Routes& routes, CentreCall call) {
  const std::string unreachable = unreachable_message(routes.centre);
  // A sign-in goes out without a token, whatever the caller put in the call.
  call.bearer.reset();
  auto answer = co_await call_centre(routes.centre, std::move(call));
  if (!answer) co_return refusal(502, unreachable);
  const Json parsed = Json::parse(answer->body, nullptr, false);
  // Checked before the status, so an error page that is not JSON becomes a 502 whatever status it
  // came with.
  if (parsed.is_discarded()) co_return refusal(502, unreachable);
  // The centre's own refusal reaches the page with its status and JSON as they are.
  if (answer->status < 200 || answer->status > 299) co_return reply(answer->status, parsed);
  std::optional<Tokens> tokens;
  if (parsed.is_object() && parsed.contains("tokens"))
    tokens = read_tokens(parsed["tokens"].dump());
  if (!tokens) co_return refusal(502, routes.centre.host + std::string(kNoTokens));
  CentreCall me;
  // The address comes from a second call made with the new access token. Nothing is written until
  // it is known, so a failure up to that point leaves the earlier account as it was.
  me.path = "me";
  me.bearer = tokens->access;
  auto who = co_await call_centre(routes.centre, std::move(me));
  if (!who) co_return refusal(502, unreachable);
  const Json person = Json::parse(who->body, nullptr, false);
  const Json::json_pointer at("/account/email");
  // contains() with a pointer is false when a level is missing, so at() below cannot throw. The
  // expected form is {"account":{"email":"p@example"}}.
  if (person.is_discarded() || !person.contains(at) || !person.at(at).is_string())
    co_return refusal(502, unreachable);
  const Kept kept{person.at(at).get<std::string>(), std::move(*tokens)};
  if (auto written = write_account(routes.data, kept); !written)
    co_return refusal(500, written.error().message);
  co_return reply(200, Json{{"email", kept.email}});
}

asio::awaitable<Response> centre_route(std::shared_ptr<const Routes> routes, Request request) {
  const auto found = request.params.find("path");
  // A missing parameter becomes an empty path, which centre_path_allowed refuses with the rest.
  const std::string path = found == request.params.end() ? std::string() : found->second;
  if (!centre_path_allowed(path)) co_return refusal(400, kNoSuchCall);
  CentreCall call;
  call.method = std::string(request.message.method_string());
  call.path = encoded_path(path);
  // A GET goes out with no body at all; the other methods carry one even when it is empty.
  if (request.message.method() != api::http::verb::get) call.body = request.message.body();
  // Compared before encoding, in the page's own spelling. These answers carry tokens, so they must
  // not take the plain pass-through below, which hands the body to the page.
  if (path == "sign-in/app/claim" || path == "sign-in/code")
    co_return co_await sign_in(*routes, std::move(call));

  const std::string unreachable = unreachable_message(routes->centre);
  // Without an account the call still goes out, just without the Authorization header, and the
  // centre decides what to answer.
  call.bearer = co_await access_token(routes->data, routes->centre, false);
  const bool sent_token = call.bearer.has_value();
  // The call is copied, not moved, so that the same method, path and body can be sent again after
  // a renewal.
  auto answer = co_await call_centre(routes->centre, call);
  if (!answer) co_return refusal(502, unreachable);
  // A stored token may be refused before its expiry time, so a 401 leads to one forced renewal and
  // one more try. A second 401 goes to the page as it is, and so does a 401 to a call that carried
  // no token.
  if (sent_token && answer->status == 401) {
    call.bearer = co_await access_token(routes->data, routes->centre, true);
    if (!call.bearer) co_return refusal(401, kSignInFirst);
    answer = co_await call_centre(routes->centre, call);
    if (!answer) co_return refusal(502, unreachable);
  }
  // Reached only once the centre has answered, with whatever status; when it cannot be reached the
  // returns above leave the account in place.
  if (path == "sign-out") remove_account(routes->data);
  Response r;
  r.status = answer->status;
  // Only the status, the content type and the body pass through; the centre's other headers stop
  // here.
  if (answer->content_type) r.headers.emplace_back("content-type", *answer->content_type);
  r.headers.emplace_back("cache-control", "no-store");
  r.body = std::move(answer->body);
  co_return r;
}

}  // namespace

bool centre_path_allowed(std::string_view path) {
  // A "#" or "?" would end the path inside a URL, and a "\" may be taken for a slash, so they are
  // refused anywhere in it.
  if (path.find_first_of("#?\\") != std::string_view::npos) return false;
  for (;;) {
    const auto slash = path.find('/');
    // Without a further slash this takes the whole rest. For "a/" the first piece is "a" and the
    // next is empty, so a trailing slash is refused, as are a leading and a double one.
    const std::string_view piece = path.substr(0, slash);
    if (piece.empty() || piece == "..") return false;
    if (slash == std::string_view::npos) return true;
    path.remove_prefix(slash + 1);
  }
}

api::Router account_routes(fs::path data_dir, CentreSettings centre) {
  auto routes = std::make_shared<const Routes>(Routes{std::move(data_dir), std::move(centre)});
  api::Router router;
  router.route(http::verb::get, "/account/v1", jobs::page_route(routes, get_account));
  router.route(http::verb::post, "/account/v1/adopt", jobs::page_route(routes, adopt_account));
  router.route(http::verb::post, "/account/v1/forget", jobs::page_route(routes, forget_account));
  for (auto method :
       {http::verb::get, http::verb::post, http::verb::put, http::verb::patch, http::verb::delete_})
    router.route(method, "/account/v1/centre/{*path}", jobs::page_route(routes, centre_route));
  // The guard on the request's head too: a refused body is never read.
  router.check_heads(jobs::this_computer_head);
  return router;
}

}  // namespace tavrin::service::page::account

// Routing by method and path: exact paths first, then paths with parameter segments; a path
// served for other methods answers 405, anything else the fallback or an empty 404.
#include <algorithm>
#include <cctype>

#include <boost/beast/core/string.hpp>

#include "tavrin/api/http.hpp"
#include "tavrin/common/percent.hpp"

namespace tavrin::api {
namespace {

// Collects routes with their handlers, limits and head checks, and lets match() pick what answers
// a request. Layers, checks and refusal forms are applied to the routes present at the time of the
// call, so a route added later goes without them; the router's body limit is looked up in match()
// instead and reaches later routes too. match() tries equal paths first, then parameter routes
// through fit(), and then settles on a 405, the fallback or a 404.
std::string_view path_of(std::string_view target) {
  const auto q = target.find_first_of("?#");
  return q == std::string_view::npos ? target : target.substr(0, q);
}

using Params = std::map<std::string, std::string, std::less<>>;

bool has_parameter(std::string_view route) { return route.find('{') != std::string_view::npos; }

// The route's parameters when `path` fits it, segment by segment: a segment "{name}" of the route
// takes any one non-empty segment of the path, decoded; a last segment "{*name}" takes the rest of
// the path, slashes and all, decoded as a whole; every other segment must be the same.
std::optional<Params> fit(std::string_view route, std::string_view path) {
  Params params;
  for (;;) {
    const auto route_end = route.find('/');
    const auto path_end = path.find('/');
    const std::string_view want = route.substr(0, route_end);
    const std::string_view got = path.substr(0, path_end);
    // Tested before the plain parameter, which would also accept "{*name}" and store it under
    // "*name". The rest-of-path form counts only as the last segment.
    if (route_end == std::string_view::npos && want.size() >= 3 && want.starts_with("{*") &&
        want.back() == '}') {
      // Decodes all that remains of the path, not just `got`: "/files/{*p}" on "/files/a/b" gives
      // p = "a/b".
      auto rest = path_segment_decoded(path);
      if (!rest) return std::nullopt;
      params.emplace(std::string(want.substr(2, want.size() - 3)), std::move(*rest));
      return params;
    }
    if (want.size() >= 2 && want.front() == '{' && want.back() == '}') {
      if (got.empty()) return std::nullopt;
      auto value = path_segment_decoded(got);
      if (!value) return std::nullopt;
      params.emplace(std::string(want.substr(1, want.size() - 2)), std::move(*value));
    } else if (want != got) {
      return std::nullopt;
    }
    // Route and path must run out of segments together: "/a/{x}" fits "/a/b" but not "/a/b/c".
    if ((route_end == std::string_view::npos) != (path_end == std::string_view::npos))
      return std::nullopt;
    // Returning here also guards the lines below: npos + 1 wraps to 0, so nothing would be removed
    // and the loop would not end.
    if (route_end == std::string_view::npos) return params;
    route.remove_prefix(route_end + 1);
    path.remove_prefix(path_end + 1);
  }
}

Handler empty_answer(unsigned status, std::string allow = {}) {
  return [status, allow = std::move(allow)](Request) -> boost::asio::awaitable<Response> {
    Response r;
    r.status = status;
    if (!allow.empty()) r.headers.emplace_back("allow", allow);
    co_return r;
  };
}

Handler wrapped(Handler handler, const std::vector<Layer>& layers) {
  // Each layer wraps the result of the one before, so the last in the list sees the request first.
  for (const auto& layer : layers) handler = layer(std::move(handler));
  return handler;
}

// Checks kept in the order they were added run the other way round: the last added is outermost.
std::vector<HeadCheck> in_running_order(const std::vector<HeadCheck>& added) {
  return std::vector<HeadCheck>(added.rbegin(), added.rend());
}

}  // namespace

BodyFile::~BodyFile() {
  // The error_code overload reports a failed removal without throwing, which a destructor must not
  // do. A file that is already gone is no error.
  std::error_code ec;
  std::filesystem::remove(path_, ec);
}

std::string_view Response::header(std::string_view name) const {
  // Names compare without regard to case and the first match wins. The view points into this
  // response, and is empty both for a missing header and for an empty value.
  for (const auto& [key, value] : headers)
    if (boost::beast::iequals(key, name)) return value;
  return {};
}

Router& Router::route(http::verb method, std::string path, Handler handler,
                      std::optional<std::uint64_t> body_limit) {
  routes_.push_back(Route{method, std::move(path), std::move(handler), body_limit});
  return *this;
}

Router& Router::route(Route route) {
  routes_.push_back(std::move(route));
  return *this;
}

Router& Router::fallback(Handler handler) {
  fallback_ = std::move(handler);
  // A new fallback starts without the old one's limit, checks or layers, so set it before calling
  // layer() or check_heads() with `and_fallback`.
  fallback_body_limit_ = std::nullopt;
  fallback_checks_.clear();
  return *this;
}

Router& Router::merge(Router other) {
  // The other router's own limit stays with its routes and its fallback.
  for (auto& route : other.routes_) {
    // The limit is written into the route because match() knows only this router's. A route with
    // no limit from either source stays unset and takes this router's limit at match time.
    if (!route.body_limit) route.body_limit = other.body_limit_;
    routes_.push_back(std::move(route));
  }
  // A fallback already set here wins, and the other router's is then dropped.
  if (!fallback_ && other.fallback_) {
    fallback_ = std::move(other.fallback_);
    fallback_body_limit_ =
        other.fallback_body_limit_ ? other.fallback_body_limit_ : other.body_limit_;
    fallback_checks_ = std::move(other.fallback_checks_);
  }
  return *this;
}

Router& Router::layer(const Layer& layer, bool and_fallback) {
  for (auto& route : routes_) route.handler = layer(std::move(route.handler));
  if (and_fallback) {
    if (fallback_) fallback_ = layer(std::move(fallback_));
    // The answers the router makes itself (405, and 404 without a fallback) meet it too.
    own_answer_layers_.push_back(layer);
  }
  return *this;
}

Router& Router::check_heads(const HeadCheck& check, bool and_fallback) {
  for (auto& route : routes_) route.checks.push_back(check);
  if (and_fallback) {
    if (fallback_) fallback_checks_.push_back(check);
    own_answer_checks_.push_back(check);
  }
  return *this;
}

Router& Router::refusal_form(const RefusalForm& form) {
  for (auto& route : routes_) route.refusal_form = form;
  return *this;
}

Router& Router::body_limit(std::uint64_t limit) {
  body_limit_ = limit;
  return *this;
}

Router::Match Router::match(http::verb method, std::string_view target) const {
  const std::string_view path = path_of(target);
  const std::uint64_t router_limit = body_limit_.value_or(kDefaultBodyLimit);
  // A GET route answers HEAD too, when no route takes HEAD itself.
  auto takes = [&](const Route& r) {
    return r.method == method || (method == http::verb::head && r.method == http::verb::get);
  };
  auto found = [&](const Route& r, std::map<std::string, std::string, std::less<>> params) {
    return Match{r.handler,         r.body_limit.value_or(router_limit),
                 std::move(params), in_running_order(r.checks),
                 r.to_file,         r.refusal_form};
  };

  std::vector<http::verb> allowed;
  const Route* head_by_get = nullptr;
  for (const auto& r : routes_) {
    if (r.path != path) continue;
    if (r.method == method) return found(r, {});
    // Only remembered, not returned, since a route for HEAD itself may come later in the list. The
    // first GET route is kept.
    if (takes(r) && !head_by_get) head_by_get = &r;
    allowed.push_back(r.method);
  }
  if (head_by_get) return found(*head_by_get, {});
  // An equal path shuts out the parameter routes even when its method differs: with GET "/a/b" and
  // POST "/a/{x}", a POST to "/a/b" gets 405.
  if (allowed.empty()) {
    const Route* by_get = nullptr;
    Params get_params;
    for (const auto& r : routes_) {
      if (!has_parameter(r.path)) continue;
      auto params = fit(r.path, path);
      if (!params) continue;
      if (r.method == method) return found(r, std::move(*params));
      if (takes(r) && !by_get) {
        by_get = &r;
        get_params = std::move(*params);
      }
      allowed.push_back(r.method);
    }
    if (by_get) return found(*by_get, std::move(get_params));
  }
  if (!allowed.empty()) {
    // unique() drops only neighbouring duplicates, so the sort must come first.
    std::sort(allowed.begin(), allowed.end());
    allowed.erase(std::unique(allowed.begin(), allowed.end()), allowed.end());
    std::string allow;
    for (auto v : allowed) {
      if (!allow.empty()) allow += ',';
      allow += std::string(http::to_string(v));
      // HEAD is listed wherever GET is, as match() serves it through GET; routes for GET and POST
      // give "GET,HEAD,POST". The search avoids naming HEAD twice.
      if (v == http::verb::get &&
          std::find(allowed.begin(), allowed.end(), http::verb::head) == allowed.end())
        allow += ",HEAD";
    }
    return Match{wrapped(empty_answer(405, std::move(allow)), own_answer_layers_),
                 router_limit,
                 {},
                 in_running_order(own_answer_checks_),
                 nullptr};
  }
  if (fallback_)
    return Match{fallback_,
                 fallback_body_limit_.value_or(router_limit),
                 {},
                 in_running_order(fallback_checks_),
                 nullptr};
  return Match{wrapped(empty_answer(404), own_answer_layers_),
               router_limit,
               {},
               in_running_order(own_answer_checks_),
               nullptr};
}

}  // namespace tavrin::api

// The control API's access guard: who may call without a key, which pages of a browser are
// refused, which keys admit to what, and the security headers of every admitted answer.
#include "tavrin/api/guard.hpp"

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdint>
#include <expected>
#include <initializer_list>
#include <map>
#include <mutex>
#include <optional>
#include <string_view>
#include <utility>

#include <boost/asio/ip/address.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "tavrin/api/address_ranges.hpp"
#include "tavrin/common/constant_time.hpp"
#include "tavrin/common/time.hpp"

namespace tavrin::api {
namespace {

namespace ip = boost::asio::ip;

// The desktop app's web view: the page it serves itself comes from this origin, and its requests
// to this device's agent may name this host.
constexpr std::string_view kDesktopOrigin = "tavrin://localhost";
constexpr std::string_view kDesktopHost = "tavrin.localhost";

constexpr std::array<std::string_view, 4> kLocalHosts{"[::1]", "127.0.0.1", "localhost",
                                                      kDesktopHost};

// Paths that a key of the cluster opens to a caller elsewhere: the model-serving dialects (OpenAI
// and Anthropic style under "/v1/", Ollama style under "/api/") and the question procedure.
constexpr std::string_view kAskPath = "/tavrin.v1.ClusterService/Ask";
constexpr std::array<std::string_view, 2> kModelPrefixes{"/v1/", "/api/"};

constexpr std::array<std::pair<std::string_view, std::string_view>, 4> kSecurityHeaders{{
    {"x-frame-options", "DENY"},
    {"content-security-policy", "frame-ancestors 'none'; object-src 'none'; base-uri 'self'"},
    {"x-content-type-options", "nosniff"},
    {"referrer-policy", "no-referrer"},
}};

std::string lower(std::string_view v) {
  std::string out(v);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

bool all_digits(std::string_view v) {
  return std::all_of(v.begin(), v.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// A header's first value, when the request has one that the guard reads.
std::optional<std::string_view> readable_header(const Request& request, std::string_view name) {
  auto it = request.message.find(name);
  if (it == request.message.end()) return std::nullopt;
  std::string_view value(it->value().data(), it->value().size());
  if (!readable_header_value(value)) return std::nullopt;
  return value;
}

// The host of a Host value or of an origin after its scheme: up to and including the first "]"
// when there is one, else up to the first ":".
std::string_view host_part(std::string_view v) {
  if (auto close = v.find(']'); close != std::string_view::npos) return v.substr(0, close + 1);
  return v.substr(0, v.find(':'));
}

bool local_host(std::string_view host) {
  return std::find(kLocalHosts.begin(), kLocalHosts.end(), host) != kLocalHosts.end();
}

// A socket bound to a dual-stack address ("[::]" or "[::ffff:127.0.0.1]") sees a caller on
// 127.0.0.1 as the IPv4-mapped ::ffff:127.0.0.1: it is this computer all the same.
bool loopback_peer(const ip::tcp::endpoint& peer) {
  const ip::address a = peer.address();
  if (a.is_v4()) return a.to_v4().to_bytes()[0] == 127;
  const ip::address_v6 v6 = a.to_v6();
  if (v6.is_v4_mapped()) return ip::make_address_v4(ip::v4_mapped, v6).to_bytes()[0] == 127;
  return v6 == ip::address_v6::loopback();
}

// Host and Origin of a loopback caller: both must name this computer (or the desktop app's page).
bool origin_allowed(const Request& request) {
  if (auto host = readable_header(request, "host")) {
    if (host->empty() || !local_host(lower(host_part(*host)))) return false;
  }
  auto origin = readable_header(request, "origin");
  if (!origin) return true;
  if (origin->empty()) return false;
  const std::string o = lower(*origin);
  if (o == kDesktopOrigin) return true;
  std::string_view rest;
  if (o.starts_with("http://"))
    rest = std::string_view(o).substr(7);
  else if (o.starts_with("https://"))
    rest = std::string_view(o).substr(8);
  else
    return false;
  const std::string_view host = host_part(rest);
  if (!local_host(host)) return false;
  const std::string_view after = rest.substr(host.size());
  return after.empty() || (after.front() == ':' && all_digits(after.substr(1)));
}

bool from_allows(const std::vector<std::string>& from, const ip::tcp::endpoint& peer) {
  return from.empty() || address_in_ranges(from, peer.address());
}

// A path that a key of the cluster opens. Paths with dot segments or escapes are never among them,
// whatever a router might make of them.
bool model_serving_path(std::string_view target) {
  const std::string_view path = target.substr(0, target.find('?'));
  if (path.find('%') != std::string_view::npos || path.find('\\') != std::string_view::npos)
    return false;
  if (path == kAskPath) return true;
  if (path.find("/./") != std::string_view::npos || path.find("/../") != std::string_view::npos ||
      path.ends_with("/.") || path.ends_with("/.."))
    return false;
  return std::any_of(kModelPrefixes.begin(), kModelPrefixes.end(),
                     [&](std::string_view p) { return path.starts_with(p); });
}

void add_security_headers(Response& response) {
  auto& headers = response.headers;
  for (const auto& [name, value] : kSecurityHeaders) {
    std::erase_if(headers, [wanted = name](const auto& h) { return lower(h.first) == wanted; });
    headers.emplace_back(std::string(name), std::string(value));
  }
}

// One of `names`, byte for byte, followed by ":" and one or more digits (`port` required) or by
// nothing else.
bool exactly_local(std::string_view value, std::initializer_list<std::string_view> names,
                   bool port_required) {
  for (std::string_view name : names) {
    if (!value.starts_with(name)) continue;
    const std::string_view rest = value.substr(name.size());
    if (rest.empty()) return !port_required;
    if (rest.front() == ':' && rest.size() > 1 && all_digits(rest.substr(1))) return true;
  }
  return false;
}

// Wrong keys by the address they came from, so that guessing a key from one address goes slowly:
// the first few in a minute are answered at once; after them the refusals of one address go out
// one after another, each one waiting longer than the one before (up to a few seconds), and a key
// from an address with refusals still to go out is checked only once their turn came, so that
// sending many at once gains nothing. An address whose queue reaches half a minute gets a 429 at
// once, its key not checked; one that stops for a minute starts afresh. Only so many addresses
// are kept; when the table is full the oldest entry goes.
class WrongKeys {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr int kFree = 5;
  static constexpr std::chrono::milliseconds kStep{250};
  static constexpr std::chrono::milliseconds kLongest{4000};
  static constexpr std::chrono::milliseconds kQueueMost{30'000};
  static constexpr std::chrono::seconds kForget{60};
  static constexpr std::size_t kAddressesMost = 4096;

  // Before a key from `address` is checked: how long it waits for the refusals ahead of it; none
  // when the queue is too long to join (the caller is refused at once).
  std::optional<std::chrono::milliseconds> before_check(const ip::address& address) {
    const auto now = Clock::now();
    std::lock_guard guard(mutex_);
    auto it = by_address_.find(address);
    if (it == by_address_.end() || it->second.next <= now) return std::chrono::milliseconds(0);
    const auto wait = std::chrono::ceil<std::chrono::milliseconds>(it->second.next - now);
    if (wait > kQueueMost) return std::nullopt;
    return wait;
  }

  // Notes a wrong key from `address`; gives how long its answer waits, none when the queue of
  // refusals is too long to join (the caller is refused at once).
  std::optional<std::chrono::milliseconds> note(const ip::address& address) {
    const auto now = Clock::now();
    std::lock_guard guard(mutex_);
    auto it = by_address_.find(address);
    if (it != by_address_.end() && now - it->second.last > kForget && it->second.next <= now) {
      by_address_.erase(it);
      it = by_address_.end();
    }
    if (it == by_address_.end()) {
      if (by_address_.size() >= kAddressesMost) {
        auto oldest = std::min_element(
            by_address_.begin(), by_address_.end(),
            [](const auto& a, const auto& b) { return a.second.last < b.second.last; });
        by_address_.erase(oldest);
      }
      it = by_address_.emplace(address, Entry{}).first;
    }
    Entry& entry = it->second;
    entry.last = now;
    const int count = ++entry.count;
    if (count <= kFree) return std::chrono::milliseconds(0);
    const auto step = std::min<std::chrono::milliseconds>(kStep * (count - kFree), kLongest);
    const auto at = std::max(entry.next, now) + step;
    if (at - now > kQueueMost) return std::nullopt;
    entry.next = at;
    return std::chrono::ceil<std::chrono::milliseconds>(at - now);
  }

 private:
  struct Entry {
    int count = 0;
    Clock::time_point last;
    Clock::time_point next;  // when the address's last refusal in line goes out
  };
  std::mutex mutex_;
  std::map<ip::address, Entry> by_address_;
};

struct ApiAuth {
  std::optional<std::string> server_key;
  std::shared_ptr<ClusterPort> cluster;
  std::shared_ptr<WrongKeys> wrong_keys = std::make_shared<WrongKeys>();
};

// The guard's refusal in the shape of the route asked for: Ollama-style clients read "error" as a
// text (an object shows as "[object Object]"), the others as an object.
Response refusal_for(const Request& request, unsigned status, std::string_view message,
                     std::string_view type) {
  const std::string_view target(request.message.target().data(), request.message.target().size());
  if (!target.starts_with("/api/")) return guard_refusal(status, message, type);
  std::string body = R"({"error":")";
  body += message;  // fixed texts without characters that JSON escapes
  body += R"("})";
  return Response::text(status, "application/json", std::move(body));
}

// Who the caller is, or the refusal it gets.
std::expected<Caller, Response> admit(const ApiAuth& auth, const Request& request) {
  Caller caller;
  if (loopback_peer(request.peer)) {
    if (!origin_allowed(request))
      return std::unexpected(refusal_for(request, 403,
                                         "a page of another site may not use this device's agent",
                                         "permission_error"));
    caller.is_local = true;
  }
  const std::optional<std::string> key = presented_key(request);
  bool server_key_matches = false;
  if (key) {
    // A key of the cluster counts while it has not ended and only from the addresses it names.
    if (auto record = auth.cluster->check_api_key(*key)) {
      const bool live = record->ends_ms == 0 || now_unix_ms() < record->ends_ms;
      if (live && from_allows(record->from, request.peer)) {
        caller.api_key = *key;
        caller.key_name = std::move(record->name);
        caller.key_hash = std::move(record->hash);
      }
    }
    server_key_matches = auth.server_key && same_bytes(*key, *auth.server_key);
  }
  const bool cluster_key_opens = caller.api_key && model_serving_path(request.message.target());
  if (caller.is_local || server_key_matches || cluster_key_opens) return caller;
  return std::unexpected(
      refusal_for(request, 401, "this API wants its key", "authentication_error"));
}

// The refusal of a caller whose address has more wrong keys in line than the queue takes.
Response too_many_wrong_keys(const Request& request) {
  Response busy =
      refusal_for(request, 429, "too many wrong keys came from this address: wait a minute",
                  "rate_limit_error");
  busy.headers.emplace_back("retry-after", "60");
  return busy;
}

boost::asio::awaitable<void> pause_for(std::chrono::milliseconds wait) {
  if (wait.count() <= 0) co_return;
  boost::asio::steady_timer pause(co_await boost::asio::this_coro::executor, wait);
  boost::system::error_code ec;
  co_await pause.async_wait(boost::asio::redirect_error(boost::asio::use_awaitable, ec));
}

// The guard's decision, a refusal after a wrong key waiting as long as the caller's address has
// earned.
boost::asio::awaitable<std::optional<Response>> check(std::shared_ptr<const ApiAuth> auth,
                                                      Request& request) {
  if (!loopback_peer(request.peer) && presented_key(request)) {
    const auto turn = auth->wrong_keys->before_check(request.peer.address());
    if (!turn) co_return too_many_wrong_keys(request);
    co_await pause_for(*turn);
  }
  auto caller = admit(*auth, request);
  if (caller) {
    request.caller = std::move(*caller);
    co_return std::nullopt;
  }
  if (caller.error().status == 401 && presented_key(request)) {
    const auto wait = auth->wrong_keys->note(request.peer.address());
    if (!wait) co_return too_many_wrong_keys(request);
    co_await pause_for(*wait);
  }
  co_return std::move(caller.error());
}

std::shared_ptr<const ApiAuth> make_auth(std::optional<std::string> server_key,
                                         std::shared_ptr<ClusterPort> cluster) {
  if (server_key && server_key->empty()) server_key.reset();
  return std::make_shared<const ApiAuth>(ApiAuth{std::move(server_key), std::move(cluster)});
}

}  // namespace

bool readable_header_value(std::string_view v) {
  return std::all_of(v.begin(), v.end(), [](char c) {
    const auto b = static_cast<unsigned char>(c);
    return (b >= 32 && b <= 126) || b == '\t';
  });
}

std::optional<std::string> presented_key(const Request& request) {
  if (auto auth = readable_header(request, "authorization"); auth && auth->starts_with("Bearer "))
    return std::string(auth->substr(7));
  if (auto key = readable_header(request, "x-api-key")) return std::string(*key);
  return std::nullopt;
}

Response guard_refusal(unsigned status, std::string_view message, std::string_view type) {
  std::string body = R"({"error":{"message":")";
  body += message;  // fixed texts without characters that JSON escapes
  body += R"(","type":")";
  body += type;
  body += R"("}})";
  return Response::text(status, "application/json", std::move(body));
}

bool origin_is_local(const Request& request) {
  if (auto origin = readable_header(request, "origin")) {
    if (!exactly_local(*origin, {"http://127.0.0.1", "http://localhost"}, true)) return false;
  }
  if (auto host = readable_header(request, "host")) {
    if (!exactly_local(*host, {"127.0.0.1", "localhost", "[::1]"}, false)) return false;
  }
  return request.caller.is_local && loopback_peer(request.peer);
}

bool is_local_request(const Request& request) {
  auto host = readable_header(request, "host");
  return host && exactly_local(*host, {"127.0.0.1", "localhost", "[::1]"}, true) &&
         origin_is_local(request);
}

HeadCheck api_auth_check(std::optional<std::string> server_key,
                         std::shared_ptr<ClusterPort> cluster) {
  auto auth = make_auth(std::move(server_key), std::move(cluster));
  return [auth](Request& request) { return check(auth, request); };
}

Layer with_security_headers() {
  return [](Handler next) -> Handler {
    return [next = std::move(next)](Request request) -> boost::asio::awaitable<Response> {
      auto answer = next(std::move(request));
      Response response = co_await std::move(answer);
      add_security_headers(response);
      co_return response;
    };
  };
}

Layer with_api_auth(std::optional<std::string> server_key, std::shared_ptr<ClusterPort> cluster) {
  auto checking = api_auth_check(std::move(server_key), std::move(cluster));
  auto headers = with_security_headers();
  return [checking, headers](Handler next) -> Handler {
    return [checking,
            next = headers(std::move(next))](Request request) -> boost::asio::awaitable<Response> {
      auto checked = checking(request);
      if (auto refused = co_await std::move(checked)) co_return std::move(*refused);
      auto answer = next(std::move(request));
      co_return co_await std::move(answer);
    };
  };
}

}  // namespace tavrin::api

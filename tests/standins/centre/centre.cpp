/*
 * Serves HTTPS on loopback, one coroutine per connection, which reads one request, answers it and
 * closes. The target picks the way: under "/api/v1/" the call is recorded and answered from the
 * account and token maps, and anything else is checked and kept as a signed report. Test code
 * changes and reads the same State through the public methods while connections are served, so its
 * mutex guards all that changes after the start. The server is started last and stopped first,
 * because connections hold a bare pointer to State.
 */
#include "tavrin/standins/centre.hpp"

#include "tavrin/common/encoding.hpp"
#include "tavrin/test_support/tls_server.hpp"

#include <fmt/format.h>
#include <sodium.h>

#include <nlohmann/json.hpp>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <ctime>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <thread>

namespace tavrin::standins {
namespace asio = boost::asio;
namespace http = boost::beast::http;
namespace fs = std::filesystem;
using tcp = asio::ip::tcp;

struct CentreStandin::State {
  // Read without the lock, so it must be set before the server starts and stay unchanged
  // afterwards.
  std::array<std::uint8_t, 32> cluster{};
  mutable std::mutex mutex;
  // Used only while told_count is above 0; each report taken then lowers the count by one.
  unsigned told_status = 0;
  unsigned told_count = 0;
  std::vector<CentreReport> reports;
  // The centre of accounts.
  struct Token {
    std::string email;
    std::int64_t expires = 0;  // Unix seconds
  };
  // Decides sign-in only; a token stays good by its own entry in the maps below.
  std::set<std::string> accounts;
  std::map<std::string, Token> access;
  std::map<std::string, Token> refresh;
  std::int64_t access_life = 3600;
  std::int64_t refresh_life = 86'400;
  std::string relay;
  unsigned silent = 0;
  bool hang_up = false;
  // Counts pairs of tokens handed out, which keeps tokens distinct even for one account within one
  // second.
  std::uint64_t issued = 0;
  std::vector<CentreCallSeen> calls;
  // Last, so that it stops before what its connections read.
  std::optional<test_support::TlsLoopbackServer> server;
};

namespace {

constexpr std::string_view kSignedPrefix = "ostqwi-bdsvzy-bddpmm-k3\n";

bool signed_by(const std::array<std::uint8_t, 32>& key, const std::string& body,
               const std::string& signature) {
  auto raw = from_base64(signature);
  // The verifier reads exactly crypto_sign_BYTES from the pointer, so a signature of another
  // length must be turned away first.
  if (!raw || raw->size() != crypto_sign_BYTES) return false;
  std::string text(kSignedPrefix);
  text += body;
  return crypto_sign_verify_detached(raw->data(),
                                     reinterpret_cast<const unsigned char*>(text.data()),
                                     text.size(), key.data()) == 0;
}

// The signature is checked before the lock is taken, and its result is recorded even when a told
// status overrides the answer. After answer_next(503, 2) two reports get 503 whatever their
// signature, and the third gets 200 or 401 again.
unsigned take_report(CentreStandin::State& s, const http::request<http::string_body>& req) {
  CentreReport r;
  r.target = std::string(req.target());
  r.content_type = std::string(req[http::field::content_type]);
  r.user_agent = std::string(req[http::field::user_agent]);
  r.signature = std::string(req["x-tavrin-signature"]);
  r.body = req.body();
  r.signed_by_cluster =
      req.method() == http::verb::post && signed_by(s.cluster, r.body, r.signature);
  std::lock_guard guard(s.mutex);
  if (s.told_count > 0) {
    --s.told_count;
    r.answered = s.told_status;
  } else {
    r.answered = r.signed_by_cluster ? 200 : 401;
  }
  s.reports.push_back(r);
  return r.answered;
}

using Json = nlohmann::json;

std::int64_t now_seconds() { return static_cast<std::int64_t>(std::time(nullptr)); }

// New tokens for the account, under the lock.
Json issue_locked(CentreStandin::State& s, const std::string& email) {
  // Both tokens of a pair carry the same number: the third pair is "access-3-" and "refresh-3-",
  // each followed by the email.
  const std::uint64_t n = ++s.issued;
  const std::string access = fmt::format("access-{}-{}", n, email);
  const std::string refresh = fmt::format("refresh-{}-{}", n, email);
  const std::int64_t now = now_seconds();
  s.access[access] = {email, now + s.access_life};
  s.refresh[refresh] = {email, now + s.refresh_life};
  return Json{{"access", access},
              {"accessExpires", now + s.access_life},
              {"refresh", refresh},
              {"refreshExpires", now + s.refresh_life}};
}

// The account of a live access token in "Authorization: Bearer", under the lock.
std::optional<std::string> bearer_account(const CentreStandin::State& s,
                                          const http::request<http::string_body>& req) {
  const std::string_view header = req[http::field::authorization];
  if (!header.starts_with("Bearer ")) return std::nullopt;
  // Skips the 7 characters of "Bearer ". A missing header reads as empty text and has already
  // failed the prefix test.
  auto it = s.access.find(std::string(header.substr(7)));
  // A token is stale from the very second it expires, so a life of 0 gives one that never works.
  if (it == s.access.end() || it->second.expires <= now_seconds()) return std::nullopt;
  return it->second.email;
}

// The centre of accounts' answer: status and JSON body.
std::pair<unsigned, Json> account_call(CentreStandin::State& s,
                                       const http::request<http::string_body>& req) {
  const std::string target(req.target());
  // The target must start with the prefix, which serve() has checked; "/api/v1/me" becomes "me". A
  // query would stay in the path and so miss the exact matches below.
  const std::string path = target.substr(std::string_view("/api/v1/").size());
  // With exceptions off, text that is not JSON gives a discarded value. That is no object, so
  // sign-in and renewal read it as a body without their field.
  const Json body = Json::parse(req.body(), nullptr, false);
  std::lock_guard guard(s.mutex);
  if (path == "sign-in/code" || path == "sign-in/app/claim") {
    const std::string email = body.is_object() ? body.value("email", "") : "";
    if (!s.accounts.contains(email)) return {401, Json{{"error", "no such account"}}};
    return {200, Json{{"tokens", issue_locked(s, email)}}};
  }
  if (path == "renew") {
    const std::string token = body.is_object() ? body.value("refresh", "") : "";
    auto it = s.refresh.find(token);
    if (it == s.refresh.end() || it->second.expires <= now_seconds())
      return {401, Json{{"error", "sign in again"}}};
    // Copied before the erase, which destroys the entry it comes from. A refresh token thus works
    // once, while access tokens handed out earlier live on until they expire.
    const std::string email = it->second.email;
    s.refresh.erase(it);
    return {200, Json{{"tokens", issue_locked(s, email)}}};
  }
  // From here on a live access token is needed; sign-in and renewal come before this because their
  // callers may have none.
  auto who = bearer_account(s, req);
  if (!who) return {401, Json{{"error", "who are you"}}};
  if (path == "me") return {200, Json{{"account", {{"email", *who}}}}};
  if (path == "relay") {
    if (s.relay.empty()) return {404, Json{{"error", "no relay"}}};
    return {200, Json{{"relay", s.relay}}};
  }
  if (path == "sign-out") {
    // Ends every token of the account, not just the one shown. `who` holds a copy of the email, so
    // erasing the entry it was read from does not disturb the comparison.
    std::erase_if(s.access, [&](const auto& e) { return e.second.email == *who; });
    std::erase_if(s.refresh, [&](const auto& e) { return e.second.email == *who; });
    return {200, Json::object()};
  }
  // The body goes back as a text string, not as parsed JSON.
  return {200, Json{{"account", *who},
                    {"body", req.body()},
                    {"method", std::string(req.method_string())},
                    {"path", path}}};
}

// The request and the stream live in the coroutine's frame, so they outlast each wait; a failed
// read or write throws and ends the connection.
asio::awaitable<void> serve(CentreStandin::State* s,
                            test_support::TlsLoopbackServer::Stream stream) {
  {
    boost::beast::flat_buffer buffer;
    http::request_parser<http::string_body> parser;
    // 16 MiB, since Beast's default limit for a request is 1 MiB.
    parser.body_limit(16u << 20);
    co_await http::async_read(stream, buffer, parser, asio::use_awaitable);
    const auto& req = parser.get();
    if (std::string_view(req.target()).starts_with("/api/v1/")) {
      bool silent = false;
      bool hang_up = false;
      {
        // The lock ends with this block: account_call() takes the same mutex, which is not
        // recursive, and no lock may be held across a co_await.
        std::lock_guard guard(s->mutex);
        s->calls.push_back({std::string(req.method_string()), std::string(req.target()),
                            std::string(req[http::field::authorization]), req.body()});
        hang_up = s->hang_up;
        // Hanging up goes first and does not use up the silent count.
        if (!hang_up && s->silent > 0) {
          --s->silent;
          silent = true;
        }
      }
      // The call is already recorded; returning drops the stream without any HTTP answer.
      if (hang_up) co_return;
      if (silent) {
        // Holds the call until the stand-in stops.
        asio::steady_timer never(co_await asio::this_coro::executor, std::chrono::hours(1));
        // With the error redirected, a cancelled wait returns here instead of throwing.
        boost::system::error_code ec;
        co_await never.async_wait(asio::redirect_error(asio::use_awaitable, ec));
        co_return;
      }
      const auto [status, body] = account_call(*s, req);
      http::response<http::string_body> res{http::int_to_status(status), 11};
      res.set(http::field::content_type, "application/json");
      res.body() = body.dump();
      res.keep_alive(false);
      // Sets Content-Length from the body, so it must follow the body's assignment.
      res.prepare_payload();
      co_await http::async_write(stream, res, asio::use_awaitable);
      boost::system::error_code ec;
      // The answer is already sent, so a client that closes without a TLS goodbye must not turn
      // into an exception.
      co_await stream.async_shutdown(asio::redirect_error(asio::use_awaitable, ec));
      co_return;
    }
    const unsigned status = take_report(*s, req);
    http::response<http::string_body> res{http::int_to_status(status), 11};
    res.set(http::field::content_type, "text/plain");
    res.body() = "taken";
    res.keep_alive(false);
    res.prepare_payload();
    co_await http::async_write(stream, res, asio::use_awaitable);
    boost::system::error_code ec;
    co_await stream.async_shutdown(asio::redirect_error(asio::use_awaitable, ec));
  }
}

}  // namespace

CentreStandin::CentreStandin(const fs::path& folder,
                             const std::array<std::uint8_t, 32>& cluster_public_key)
    : s_(std::make_shared<State>()) {
  // sodium_init() gives 1 when the library is already started, so only a negative result is a
  // failure.
  if (sodium_init() < 0) throw std::runtime_error("libsodium cannot start");
  s_->cluster = cluster_public_key;
  fs::create_directories(
      folder);  // the certificate's file is written there before any client reads it
  // The handler takes a bare pointer: a shared one, kept inside the server that State itself owns,
  // would keep State alive for good.
  s_->server.emplace(folder / "centre-cert.pem",
                     [s = s_.get()](test_support::TlsLoopbackServer::Stream stream) {
                       return serve(s, std::move(stream));
                     });
}

// Stops the server while State is still whole, whoever else might hold it.
CentreStandin::~CentreStandin() { s_->server.reset(); }

std::string CentreStandin::address() const {
  return fmt::format("https://127.0.0.1:{}", s_->server->port());
}
const fs::path& CentreStandin::ca_file() const { return s_->server->ca_file(); }

// Replaces what was left of an earlier order instead of adding to it; a count of 0 cancels it.
void CentreStandin::answer_next(unsigned status, unsigned count) {
  std::lock_guard guard(s_->mutex);
  s_->told_status = status;
  s_->told_count = count;
}

// Gives a copy made under the lock, so the caller can walk it while new reports come in.
std::vector<CentreReport> CentreStandin::reports() const {
  std::lock_guard guard(s_->mutex);
  return s_->reports;
}

void CentreStandin::add_account(const std::string& email) {
  std::lock_guard guard(s_->mutex);
  s_->accounts.insert(email);
}

// Tokens already handed out keep the expiry they were given.
void CentreStandin::set_token_life(std::int64_t access_seconds, std::int64_t refresh_seconds) {
  std::lock_guard guard(s_->mutex);
  s_->access_life = access_seconds;
  s_->refresh_life = refresh_seconds;
}

// Does not ask whether the account was added, and gives the bare object, without the "tokens"
// wrapper of a sign-in answer.
std::string CentreStandin::issue_tokens(const std::string& email) {
  std::lock_guard guard(s_->mutex);
  return issue_locked(*s_, email).dump();
}

void CentreStandin::expire_access_tokens() {
  std::lock_guard guard(s_->mutex);
  // The entries stay in the map with an expiry long past. Refresh tokens are untouched, so a
  // client can still renew.
  for (auto& [token, held] : s_->access) held.expires = 0;
}

void CentreStandin::set_relay(std::string relay) {
  std::lock_guard guard(s_->mutex);
  s_->relay = std::move(relay);
}

void CentreStandin::go_silent(unsigned count) {
  std::lock_guard guard(s_->mutex);
  s_->silent = count;
}

void CentreStandin::hang_up(bool on) {
  std::lock_guard guard(s_->mutex);
  s_->hang_up = on;
}

// Includes the calls left silent or hung up on, as they are recorded before either is decided;
// reports are kept apart.
std::vector<CentreCallSeen> CentreStandin::calls() const {
  std::lock_guard guard(s_->mutex);
  return s_->calls;
}

std::string CentreStandin::host() const { return fmt::format("127.0.0.1:{}", s_->server->port()); }

}  // namespace tavrin::standins

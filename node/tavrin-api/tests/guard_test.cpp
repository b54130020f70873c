// The access guard on requests built by hand: loopback callers and their Host and Origin, the
// server's key, the cluster's keys (where they open, their end, their addresses), the values the
// guard hands on, the refusals and the security headers.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "tavrin/api/guard.hpp"
#include "tavrin/common/time.hpp"

namespace tavrin::api {
namespace {

namespace asio = boost::asio;

// Only the keys matter here; the rest answers nothing useful.
class KeyBackend final : public ClusterPort {
 public:
  // Keyed by the key's own text. std::less<> lets the lookups below search with a string_view
  // without building a string first.
  std::map<std::string, ApiKeyRecord, std::less<>> keys;

  Later<v1::GetClusterResponse> get_cluster() override { co_return v1::GetClusterResponse{}; }
  // The stream is null, so a route that read from it would crash; the route used in these tests
  // never touches the backend.
  asio::awaitable<std::unique_ptr<WatchStream>> watch_cluster() override { co_return nullptr; }
  Later<v1::RemoveMemberResponse> remove_member(v1::RemoveMemberRequest) override {
    co_return v1::RemoveMemberResponse{};
  }
  asio::awaitable<std::string> metrics() override { co_return std::string(); }
  bool is_api_key(std::string_view key) const override { return keys.contains(key); }
  // Hands back the record whatever its end time or addresses say. The 401 for an ended key or a
  // foreign address therefore has to come from the guard's own reading of the record, not from
  // this fake.
  std::optional<ApiKeyRecord> check_api_key(std::string_view key) const override {
    auto it = keys.find(key);
    if (it == keys.end()) return std::nullopt;
    return it->second;
  }
};

constexpr const char* kServerKey = "server-key-1";
constexpr const char* kGetCluster = "/tavrin.v1.ClusterService/GetCluster";

// A default Call is a POST from loopback to a control procedure with neither Host nor Origin.
// Headers are a list, so their order is kept; the test of the keys relies on that when it reads
// the last one.
struct Call {
  std::string peer = "127.0.0.1";
  std::string path = kGetCluster;
  std::vector<std::pair<std::string, std::string>> headers;
};

// An empty `seen` is the proof that a refused request never reached the route, which a status
// alone would not give.
struct Outcome {
  Response response;
  std::optional<Caller> seen;  // what the route behind the guard received; none when refused
  bool origin_local = false;   // origin_is_local as the route saw it
};

// Leaves r.caller as constructed, so whatever the route later finds there was put in by the guard.
// The peer must be a literal IP address: make_address throws on a host name.
Request request_of(const Call& call) {
  Request r;
  r.message.method(http::verb::post);
  r.message.target(call.path);
  // insert adds a field even when the name is already there, where set would replace it, so a case
  // may send the same header twice.
  for (const auto& [name, value] : call.headers) r.message.insert(name, value);
  r.peer = asio::ip::tcp::endpoint(asio::ip::make_address(call.peer), 50000);
  return r;
}

// Wraps a recording route in a new guard, runs one request through it to the end and returns both
// sides: what the caller got and what the route saw. The route writes to `out` by reference, which
// holds because the loop has finished before `out` is returned.
Outcome through_guard(const Call& call, std::optional<std::string> server_key,
                      std::shared_ptr<KeyBackend> backend) {
  Outcome out;
  Handler route = [&out](Request r) -> asio::awaitable<Response> {
    out.seen = r.caller;
    out.origin_local = origin_is_local(r);
    Response answer = Response::text(200, "text/plain", "ok");
    // Deliberately at odds with the guard's DENY, so that the test of the headers can tell a
    // replaced value from one that was added beside it.
    answer.headers.emplace_back("X-Frame-Options", "SAMEORIGIN");
    co_return answer;
  };
  // with_api_auth gives a wrapper, and the wrapper applied to the route gives the guarded handler.
  // `guarded` has to outlive io.run(), since the coroutine below calls it by reference.
  Handler guarded = with_api_auth(std::move(server_key), std::move(backend))(route);
  asio::io_context io;
  // Nothing runs yet; the coroutine starts in io.run(). asio::detached drops an exception thrown
  // inside, in which case out.response stays as it was constructed and the caller's expectations
  // have to catch it.
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        auto pending = guarded(request_of(call));
        out.response = co_await std::move(pending);
      },
      asio::detached);
  // Returns only when no work is left, any timer the guard may wait on included, so out.response
  // is filled in from here on.
  io.run();
  return out;
}

// Each record lists its name, its end in Unix milliseconds, the addresses it may be used from, and
// its hash. An end of 0 means no end and an empty address list means anywhere, as tv-anywhere
// shows.
std::shared_ptr<KeyBackend> backend_with_keys() {
  auto b = std::make_shared<KeyBackend>();
  const std::int64_t now = now_unix_ms();
  b->keys["tv-anywhere"] = {"build scripts", 0, {}, "hash of build scripts"};
  // The ends are set from the current time, so the cases don't age: this key has an hour left
  // (3,600,000 ms), while tv-ended was over one millisecond before the backend was built.
  b->keys["tv-later"] = {"ends later", now + 3'600'000, {}, "hash of ends later"};
  b->keys["tv-ended"] = {"ended", now - 1, {}, "hash of ended"};
  b->keys["tv-office"] = {"office", 0, {"10.0.5.0/24", "fd00::/8"}, "hash of office"};
  b->keys["tv-one-host"] = {"one host", 0, {"10.0.6.1"}, "hash of one host"};
  return b;
}

// Compared as a whole body, so the wording, the order of the fields and the spacing are all fixed
// by the tests. A reworded message in the guard has to be changed here too, and in the Ollama
// cases below.
std::string forbidden_body() {
  return R"({"error":{"message":"a page of another site may not use this device's agent","type":"permission_error"}})";
}
std::string unauthorized_body() {
  return R"({"error":{"message":"this API wants its key","type":"authentication_error"}})";
}

// A loopback caller needs no key, but a Host or Origin naming another site is refused with 403.
// That check comes before the key: the foreign Origin that also carries the right server key still
// gets 403. A caller elsewhere is judged by its key and gets 401.
TEST(Guard, LoopbackCallersByHostAndOrigin) {
  struct Case {
    std::string what;
    Call call;
    unsigned status;
    bool origin_local;  // origin_is_local, for an admitted call
  };
  using H = std::vector<std::pair<std::string, std::string>>;
  const std::vector<Case> cases{
      {"no Host, no Origin", {"127.0.0.1", kGetCluster, {}}, 200, true},
      {"local Host and Origin with ports",
       {"127.0.0.1", kGetCluster,
        H{{"Host", "127.0.0.1:7600"}, {"Origin", "http://127.0.0.1:7600"}}},
       200,
       true},
      {"any address of 127/8",
       {"127.0.0.2", kGetCluster, H{{"Host", "localhost:7600"}}},
       200,
       true},
      {"IPv6 loopback", {"::1", kGetCluster, H{{"Host", "[::1]:7600"}}}, 200, true},
      // A dual-stack server sees a caller on 127.0.0.1 in the IPv4-mapped form.
      {"IPv4-mapped loopback",
       {"::ffff:127.0.0.1", kGetCluster, H{{"Host", "127.0.0.1:7600"}}},
       200,
       true},
      {"IPv4-mapped loopback asking for the metrics",
       {"::ffff:127.0.0.1", "/metrics", H{{"Host", "localhost:7600"}}},
       200,
       true},
      {"capital Origin passes the guard only",
       {"127.0.0.1", kGetCluster, H{{"Origin", "HTTP://LOCALHOST:7600"}}},
       200,
       false},
      {"Origin without a port",
       {"127.0.0.1", kGetCluster, H{{"Origin", "http://127.0.0.1"}}},
       200,
       false},
      {"Origin with an empty port",
       {"127.0.0.1", kGetCluster, H{{"Origin", "http://localhost:"}}},
       200,
       false},
      {"https Origin of this computer",
       {"127.0.0.1", kGetCluster, H{{"Origin", "https://[::1]:8443"}}},
       200,
       false},
      {"Host port of letters",
       {"127.0.0.1", kGetCluster, H{{"Host", "localhost:abc"}}},
       200,
       false},
      {"desktop app's page",
       {"127.0.0.1", kGetCluster, H{{"Origin", "tavrin://localhost"}}},
       200,
       false},
      {"desktop app's host",
       {"127.0.0.1", kGetCluster, H{{"Host", "tavrin.localhost"}}},
       200,
       false},
      {"unreadable Host counts as none",
       {"127.0.0.1", kGetCluster, H{{"Host", "evil\x01.example"}}},
       200,
       true},
      {"unreadable Origin counts as none",
       {"127.0.0.1", kGetCluster, H{{"Origin", "http://\xff"}}},
       200,
       true},
      {"foreign https Origin",
       {"127.0.0.1", kGetCluster, H{{"Origin", "https://evil.example"}}},
       403,
       false},
      {"Origin null", {"127.0.0.1", kGetCluster, H{{"Origin", "null"}}}, 403, false},
      {"empty Origin", {"127.0.0.1", kGetCluster, H{{"Origin", ""}}}, 403, false},
      {"empty Host", {"127.0.0.1", kGetCluster, H{{"Host", ""}}}, 403, false},
      {"foreign Host (DNS rebinding)",
       {"127.0.0.1", kGetCluster, H{{"Host", "evil.example:7600"}}},
       403,
       false},
      {"Host that only begins like this computer",
       {"127.0.0.1", kGetCluster, H{{"Host", "127.0.0.1.evil.example"}}},
       403,
       false},
      {"Origin with a path",
       {"127.0.0.1", kGetCluster, H{{"Origin", "http://localhost:7600/x"}}},
       403,
       false},
      {"Origin of another scheme",
       {"127.0.0.1", kGetCluster, H{{"Origin", "ftp://localhost"}}},
       403,
       false},
      {"bracket trick",
       {"127.0.0.1", kGetCluster, H{{"Origin", "http://evil.example/[::1]"}}},
       403,
       false},
      {"foreign Origin with the server's key",
       {"127.0.0.1", kGetCluster,
        H{{"Origin", "https://evil.example"}, {"Authorization", "Bearer server-key-1"}}},
       403,
       false},
      // Callers elsewhere are never local, whatever Host and Origin they send.
      {"remote caller naming this computer",
       {"192.168.1.5", kGetCluster,
        H{{"Host", "127.0.0.1:7600"}, {"Origin", "http://127.0.0.1:7600"}}},
       401,
       false},
      {"remote caller in IPv4-mapped form", {"::ffff:192.168.1.5", kGetCluster, {}}, 401, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // The server has a key throughout, so a 200 here shows that loopback callers are let in
    // without one. Each row gets its own guard and backend.
    const Outcome out = through_guard(c.call, kServerKey, backend_with_keys());
    EXPECT_EQ(out.response.status, c.status);
    // 403 and 401 have different bodies, so the body also tells which of the two checks refused.
    // The row ends here because `seen` is empty and must not be dereferenced.
    if (c.status != 200) {
      EXPECT_FALSE(out.seen) << "the route ran";
      EXPECT_EQ(out.response.body, c.status == 403 ? forbidden_body() : unauthorized_body());
      continue;
    }
    // ASSERT and not EXPECT, since the lines after it dereference `seen`. A failure ends the whole
    // test, and the rows after it are not run.
    ASSERT_TRUE(out.seen);
    EXPECT_TRUE(out.seen->is_local);
    // None of the admitted rows sends a key, so the route must not be told of one.
    EXPECT_FALSE(out.seen->api_key);
    EXPECT_EQ(out.origin_local, c.origin_local);
  }
}

TEST(Guard, KeysOfTheServerAndOfTheCluster) {
  struct Case {
    std::string what;
    Call call;
    unsigned status;
    std::optional<std::string> key_name;  // the cluster key the route was told of
  };
  using H = std::vector<std::pair<std::string, std::string>>;
  const std::string remote = "10.0.5.7";
  // The key comes from Authorization if that begins with exactly "Bearer ", otherwise from
  // x-api-key. A wrong Bearer value is final: the right key in x-api-key beside it is not tried.
  // The server's key opens the control procedure and leaves key_name empty. A cluster key depends
  // on the path, and a path with dot segments or escapes is refused even though it begins with
  // /v1/.
  const std::vector<Case> cases{
      {"server key as Bearer",
       {remote, kGetCluster, H{{"Authorization", "Bearer server-key-1"}}},
       200,
       {}},
      {"server key as x-api-key", {remote, kGetCluster, H{{"x-api-key", "server-key-1"}}}, 200, {}},
      {"lower-case scheme word falls back to x-api-key",
       {remote, kGetCluster,
        H{{"Authorization", "bearer server-key-1"}, {"x-api-key", "server-key-1"}}},
       200,
       {}},
      {"lower-case scheme word alone",
       {remote, kGetCluster, H{{"Authorization", "bearer server-key-1"}}},
       401,
       {}},
      {"Authorization wins over x-api-key",
       {remote, kGetCluster, H{{"Authorization", "Bearer wrong"}, {"x-api-key", "server-key-1"}}},
       401,
       {}},
      {"last byte differs",
       {remote, kGetCluster, H{{"Authorization", "Bearer server-key-2"}}},
       401,
       {}},
      {"one byte more",
       {remote, kGetCluster, H{{"Authorization", "Bearer server-key-12"}}},
       401,
       {}},
      {"empty key", {remote, kGetCluster, H{{"Authorization", "Bearer "}}}, 401, {}},
      {"no key", {remote, kGetCluster, {}}, 401, {}},
      // A key of the cluster opens the model-serving routes and the question, nothing else.
      {"cluster key, chat completions",
       {remote, "/v1/chat/completions", H{{"Authorization", "Bearer tv-anywhere"}}},
       200,
       "build scripts"},
      {"cluster key, Ollama-style chat",
       {remote, "/api/chat", H{{"x-api-key", "tv-anywhere"}}},
       200,
       "build scripts"},
      {"cluster key, Ask",
       {remote, "/tavrin.v1.ClusterService/Ask", H{{"x-api-key", "tv-anywhere"}}},
       200,
       "build scripts"},
      {"cluster key, model list with a query",
       {remote, "/v1/models?x=1", H{{"x-api-key", "tv-anywhere"}}},
       200,
       "build scripts"},
      {"cluster key, control procedure",
       {remote, "/tavrin.v1.ClusterService/RemoveMember", H{{"x-api-key", "tv-anywhere"}}},
       401,
       {}},
      {"cluster key, dot segments out of /v1/",
       {remote, "/v1/../tavrin.v1.ClusterService/RemoveMember", H{{"x-api-key", "tv-anywhere"}}},
       401,
       {}},
      {"cluster key, escaped path",
       {remote, "/v1/%2e%2e/metrics", H{{"x-api-key", "tv-anywhere"}}},
       401,
       {}},
      {"cluster key, plain route", {remote, "/metrics", H{{"x-api-key", "tv-anywhere"}}}, 401, {}},
      {"cluster key, hand-off route",
       {remote, "/handoff/v1/grant", H{{"x-api-key", "tv-anywhere"}}},
       401,
       {}},
      // A key counts until it ends, and only from the addresses it names.
      {"key that ends later",
       {remote, "/v1/models", H{{"x-api-key", "tv-later"}}},
       200,
       "ends later"},
      {"ended key", {remote, "/v1/models", H{{"x-api-key", "tv-ended"}}}, 401, {}},
      {"key from its network",
       {remote, "/v1/models", H{{"x-api-key", "tv-office"}}},
       200,
       "office"},
      {"key from its IPv6 network",
       {"fd00::1", "/v1/models", H{{"x-api-key", "tv-office"}}},
       200,
       "office"},
      {"key from its network over a dual-stack socket",
       {"::ffff:10.0.5.200", "/v1/models", H{{"x-api-key", "tv-office"}}},
       200,
       "office"},
      {"key from outside its network",
       {"10.0.6.1", "/v1/models", H{{"x-api-key", "tv-office"}}},
       401,
       {}},
      {"key from its one address",
       {"10.0.6.1", "/v1/models", H{{"x-api-key", "tv-one-host"}}},
       200,
       "one host"},
      {"key from another address",
       {"10.0.6.2", "/v1/models", H{{"x-api-key", "tv-one-host"}}},
       401,
       {}},
      {"unknown key", {remote, "/v1/models", H{{"x-api-key", "tv-nobody"}}}, 401, {}},
      // This computer is admitted anyway; the key is handed on only while it counts.
      {"local caller with a cluster key",
       {"127.0.0.1", "/tavrin.v1.ClusterService/RemoveMember", H{{"x-api-key", "tv-anywhere"}}},
       200,
       "build scripts"},
      {"local caller with an ended key",
       {"127.0.0.1", "/v1/models", H{{"x-api-key", "tv-ended"}}},
       200,
       {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const Outcome out = through_guard(c.call, kServerKey, backend_with_keys());
    // ASSERT, because a row that expects 200 but is refused has no `seen` to read further down.
    ASSERT_EQ(out.response.status, c.status);
    if (c.status != 200) {
      EXPECT_FALSE(out.seen);
      EXPECT_EQ(out.response.body, unauthorized_body());
      continue;
    }
    ASSERT_TRUE(out.seen);
    EXPECT_EQ(out.seen->is_local, c.call.peer == "127.0.0.1");
    EXPECT_EQ(out.seen->key_name, c.key_name);
    // The usage book's name of the key: its hash, never its text.
    EXPECT_EQ(out.seen->key_hash,
              c.key_name ? std::optional<std::string>("hash of " + *c.key_name) : std::nullopt);
    // The expected key is read back from the row's last header, so a new row with a key_name must
    // put the header carrying the key last.
    if (c.key_name) {
      const std::string& key = c.call.headers.back().second;
      // "Bearer " is 7 characters, so "Bearer tv-anywhere" must reach the route as "tv-anywhere".
      // A value from x-api-key is taken whole.
      EXPECT_EQ(out.seen->api_key, key.starts_with("Bearer ") ? key.substr(7) : key);
    } else {
      // Also reached by the local caller with an ended key: it is admitted for its address, and
      // the ended key is left out of what the route receives.
      EXPECT_FALSE(out.seen->api_key) << "the server's key is not a key of the cluster";
    }
  }
}

// A server without a key is not open to the network: a remote caller still needs a key of the
// cluster, and loopback still needs none.
TEST(Guard, WithoutAServerKeyOnlyThisComputerAndClusterKeysAreAdmitted) {
  // Both spellings of "no key" run through the same four checks, so an empty string must not
  // become a key that an empty header could match. `none` is copied into each call and stays
  // intact for the next.
  for (std::optional<std::string> none :
       {std::optional<std::string>(), std::optional<std::string>("")}) {
    EXPECT_EQ(
        through_guard({"127.0.0.1", kGetCluster, {}}, none, backend_with_keys()).response.status,
        200u);
    // An empty key counts as none: an empty Bearer value never matches it.
    EXPECT_EQ(through_guard({"10.0.5.7", kGetCluster, {{"Authorization", "Bearer "}}}, none,
                            backend_with_keys())
                  .response.status,
              401u);
    EXPECT_EQ(
        through_guard({"10.0.5.7", kGetCluster, {}}, none, backend_with_keys()).response.status,
        401u);
    // Keys of the cluster do not depend on the server having one of its own.
    EXPECT_EQ(through_guard({"10.0.5.7", "/v1/models", {{"x-api-key", "tv-anywhere"}}}, none,
                            backend_with_keys())
                  .response.status,
              200u);
  }
}

// Each dialect's clients read the refusal in their own shape: Ollama's "error" is a text.
TEST(Guard, RefusalsOfOllamaRoutesAreInTheirShape) {
  struct Case {
    Call call;
    unsigned status;
    std::string body;
  };
  // The path picks the shape: under /api/ "error" is a plain string, for both 401 and 403, while
  // /v1/models gets an object with a message and a type. The messages are the same in both shapes.
  const std::vector<Case> cases{
      {{"10.0.5.7", "/api/chat", {}}, 401, R"({"error":"this API wants its key"})"},
      {{"127.0.0.1", "/api/tags", {{"Origin", "https://evil.example"}}},
       403,
       R"({"error":"a page of another site may not use this device's agent"})"},
      {{"10.0.5.7", "/v1/models", {}}, 401, unauthorized_body()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.call.path);
    const Outcome out = through_guard(c.call, kServerKey, backend_with_keys());
    EXPECT_EQ(out.response.status, c.status);
    EXPECT_EQ(out.response.body, c.body);
  }
}

TEST(Guard, AdmittedAnswersCarryTheSecurityHeadersAndRefusalsOnlyTheirType) {
  const Outcome admitted =
      through_guard({"127.0.0.1", kGetCluster, {}}, kServerKey, backend_with_keys());
  // The comparison covers the whole list, so names in lower case, their order and the absence of
  // extras are all checked. The route sent X-Frame-Options: SAMEORIGIN; exactly one such header
  // may remain, with DENY.
  const std::vector<std::pair<std::string, std::string>> expected{
      {"content-type", "text/plain"},
      {"x-frame-options", "DENY"},
      {"content-security-policy", "frame-ancestors 'none'; object-src 'none'; base-uri 'self'"},
      {"x-content-type-options", "nosniff"},
      {"referrer-policy", "no-referrer"},
  };
  EXPECT_EQ(admitted.response.headers, expected) << "the route's own X-Frame-Options is replaced";

  // A refusal is the guard's own answer and never passes through the route, so its list holds the
  // content type and nothing else.
  const Outcome refused =
      through_guard({"10.0.5.7", kGetCluster, {}}, kServerKey, backend_with_keys());
  EXPECT_EQ(
      refused.response.headers,
      (std::vector<std::pair<std::string, std::string>>{{"content-type", "application/json"}}));
  // Browsers send the literal text "null" as the Origin of a page without one of its own, such as
  // a sandboxed frame. It counts as foreign, not as missing.
  const Outcome forbidden = through_guard({"127.0.0.1", kGetCluster, {{"Origin", "null"}}},
                                          kServerKey, backend_with_keys());
  EXPECT_EQ(
      forbidden.response.headers,
      (std::vector<std::pair<std::string, std::string>>{{"content-type", "application/json"}}));
}

TEST(Guard, OriginIsLocalOutsideTheGuardIsFalse) {
  // The same request as the "no Host, no Origin" row above, which is local behind the guard. Here
  // no guard has handled it, so the loopback peer alone is not enough.
  Request plain = request_of({"127.0.0.1", kGetCluster, {}});
  EXPECT_FALSE(origin_is_local(plain));
  // A Caller claiming locality for a peer elsewhere is not believed either.
  Request forged = request_of({"10.0.5.7", kGetCluster, {}});
  forged.caller.is_local = true;
  EXPECT_FALSE(origin_is_local(forged));
}

// Wrong keys from one address: the first few are refused at once, the ones after them wait on a
// timer before their refusal; another address, and a right key, are not held up.
TEST(Guard, RepeatedWrongKeysFromOneAddressAreSlowed) {
  // One check serves all the calls below, because the count of wrong keys per address has to last
  // from one request to the next. A new check for each call could not show the slowing.
  const HeadCheck check = api_auth_check(std::string(kServerKey), backend_with_keys());
  // Gives a pair: whether the answer came without waiting, and its status. Each call has its own
  // io_context, so a waiting refusal holds up nothing but its own call.
  auto refuses_at_once = [&](const Call& call) {
    asio::io_context io;
    std::optional<unsigned> status;
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
          // Kept in a named variable because the check is handed the request itself, which then
          // lives in the coroutine's frame through any wait.
          Request request = request_of(call);
          auto checking = check(request);
          auto refused = co_await std::move(checking);
          // The check returns an answer only to refuse. An empty result means admitted, and is
          // written down as 200 to compare it like the others.
          status = refused ? refused->status : 200u;
        },
        asio::detached);
    io.poll();  // what is ready runs; a timer's wait does not end
    // Must be read between poll and run: after run a delayed refusal has a status too, and would
    // look as if it had come at once.
    const bool at_once = status.has_value();
    // Waits out the timer in real time, so the test takes as long as the delay. If the coroutine
    // already ended in poll, the loop is stopped and this returns immediately.
    io.run();
    return std::pair{at_once, status.value_or(0)};
  };
  using H = std::vector<std::pair<std::string, std::string>>;
  const Call wrong{"10.0.9.1", kGetCluster, H{{"x-api-key", "a-guess"}}};
  for (int i = 0; i < 5; ++i) EXPECT_EQ(refuses_at_once(wrong), std::pair(true, 401u)) << i;
  EXPECT_EQ(refuses_at_once(wrong), std::pair(false, 401u));
  EXPECT_EQ(refuses_at_once(Call{"10.0.9.2", kGetCluster, H{{"x-api-key", "a-guess"}}}),
            std::pair(true, 401u));
  // Comes from the address that was just slowed. The right key is admitted without a wait, so a
  // device with one misconfigured client is not locked out.
  EXPECT_EQ(refuses_at_once(Call{"10.0.9.1", kGetCluster, H{{"x-api-key", kServerKey}}}),
            std::pair(true, 200u));
  // No key at all is no guess.
  for (int i = 0; i < 8; ++i)
    EXPECT_EQ(refuses_at_once(Call{"10.0.9.3", kGetCluster, {}}), std::pair(true, 401u));
}

}  // namespace
}  // namespace tavrin::api

// The office API's gate and the local network's gate, with their statuses and texts, and the
// address lists both read.
#include <gtest/gtest.h>

#include <boost/asio/ip/address.hpp>

#include "tavrin/common/time.hpp"
#include "tavrin/service/ask/admission.hpp"
#include "tavrin/service/office/admission.hpp"
#include "tavrin/test_support/run.hpp"

namespace tavrin::service::office {
namespace {

namespace asio = boost::asio;
namespace http = api::http;
using namespace std::chrono_literals;

// Puts requests through the office gate and the local network's gate and compares status and body
// with what each case expects. A request is built with a chosen peer address and headers, then
// sent through a gate wrapped around a small inner handler. That handler answers with the key left
// in the request's caller record, so a pass also shows what the gate handed on. The office tests
// share a fixture whose state and clock the gate reads through callbacks, which lets a test move
// the time between calls.
TEST(AddressAllowed, EntriesAsAddressesAndRanges) {
  struct Case {
    std::vector<std::string> entries;
    std::string address;
    bool allowed;
  };
  const std::vector<Case> cases{
      {{}, "10.0.0.7", false},
      {{"word", "10.0.0.7"}, "10.0.0.7", true},
      {{"word", "10.0.0.7"}, "10.0.0.8", false},
      {{"10.0.5.0/24"}, "10.0.5.31", true},
      {{"10.0.5.0/24"}, "10.0.6.1", false},
      {{"10.0.5.0/33"}, "10.0.5.31", false},  // a prefix beyond the family's bits reads as nothing
      {{"10.0.5.0/"}, "10.0.5.0", false},
      {{"10.0.5.0/x4", "10.0.5.0/24"},
       "10.0.5.9",
       true},  // a word is skipped, the next entry decides
      {{"0.0.0.0/0"}, "203.0.113.9", true},
      {{"0.0.0.0/0"}, "::1", false},
      {{"::/0"}, "127.0.0.1", false},
      {{"10.0.0.0/8"}, "::ffff:10.1.2.3", false},  // no mapping between the families
      {{"fc00::/7"}, "fd12::1", true},
      {{"fe80::/10"}, "fe80::1", true},
      {{"fe80::/10"}, "fec0::1", false},
      {{"2001:db8::5"}, "2001:db8::5", true},
      {{"2001:db8::5"}, "2001:db8::6", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(
        address_allowed(std::span<const std::string>(c.entries), asio::ip::make_address(c.address)),
        c.allowed)
        << c.address << " in " << ::testing::PrintToString(c.entries);
  }
}

api::Request request_from(const std::string& peer,
                          std::vector<std::pair<std::string, std::string>> headers) {
  api::Request request;
  request.message.method(http::verb::get);
  request.message.target("/v1/models");
  for (const auto& [name, value] : headers) request.message.insert(name, value);
  request.peer = asio::ip::tcp::endpoint(asio::ip::make_address(peer), 40000);
  return request;
}

// Runs one request through the gate to its answer. The body is either the gate's refusal or the
// key the gate set, with "(none)" when it let the request in without setting one.
api::Response pass(const api::Layer& gate, api::Request request) {
  // Behind the gate: answers the key that reached it, as the request key scope carries it.
  api::Handler inner = [](api::Request r) -> asio::awaitable<api::Response> {
    co_return api::Response::text(200, "text/plain", r.caller.api_key.value_or("(none)"));
  };
  api::Handler gated = gate(inner);
  // Handler and request are parameters of the coroutine, not captures, so they live in its frame
  // across every suspension and do not depend on the lambda object.
  return test_support::run_to_value<api::Response>(
      [](api::Handler h, api::Request r) -> asio::awaitable<api::Response> {
        auto answer = h(std::move(r));
        co_return co_await std::move(answer);
      }(gated, std::move(request)));
}

// The text goes into the JSON unescaped, so the comparison holds for texts without quotes or
// backslashes.
std::string refusal(std::string_view text) {
  return std::string(R"({"error":{"message":")") + std::string(text) +
         R"(","type":"authentication_error"}})";
}

struct GateFixture : ::testing::Test {
  // Both callbacks capture this, so the gate sees a changed state or now without being rebuilt,
  // and it must not be called after the fixture is gone.
  GateFixture() {
    auto agreed = std::make_shared<consensus::state::Agreed>();
    agreed->members["alice"] = {};
    auto add = [&](std::string id, std::string text, consensus::state::ApiKey key) {
      // Keys without an owner go to alice, the one member. The owner "gone" is not in the member
      // list, which is what makes tv-orphan fail.
      key.owner = key.owner.empty() ? "alice" : key.owner;
      // The state holds the hash of a key and not its text, so a request is matched by hashing
      // what it presents.
      key.hash = ask::hash_api_key(text);
      agreed->keys[std::move(id)] = std::move(key);
    };
    add("k1", "tv-open", {});
    // The end of a key is wall-clock time, here one second ago. It does not follow the fixture's
    // steady clock, which serves the per-minute count.
    add("k2", "tv-ended", {.ends_ms = now_unix_ms() - 1000});
    add("k3", "tv-office", {.from = {"10.0.5.0/24"}});
    add("k4", "tv-two", {.per_minute = 2});
    add("k5", "tv-orphan", {.owner = "gone"});
    state = agreed;
    gate = std::make_shared<OfficeGate>([this] { return state; }, [this] { return now; });
  }
  std::shared_ptr<const consensus::state::Agreed> state;
  std::chrono::steady_clock::time_point now{std::chrono::hours(1)};
  std::shared_ptr<OfficeGate> gate;
};

TEST_F(GateFixture, RefusesWithThePartsStatusAndText) {
  struct Case {
    std::string what;
    std::string peer;
    std::vector<std::pair<std::string, std::string>> headers;
    unsigned status;
    std::string body;
  };
  // The scheme must be written "Bearer" exactly; otherwise x-api-key is consulted. An x-api-key
  // that is present but empty counts as a key that is unknown, not as a missing one. 403 is for a
  // known key used outside its ranges.
  const std::vector<Case> cases{
      {"no key", "10.0.5.31", {}, 401, refusal(kNoKeyText)},
      {"lower-case scheme, nothing else",
       "10.0.5.31",
       {{"Authorization", "bearer tv-open"}},
       401,
       refusal(kNoKeyText)},
      {"lower-case scheme, then x-api-key",
       "10.0.5.31",
       {{"Authorization", "bearer tv-wrong"}, {"x-api-key", "tv-open"}},
       200,
       "tv-open"},
      // HTTP drops the blank after "Bearer", so the value is too short to carry a key.
      {"bearer with nothing after it",
       "10.0.5.31",
       {{"Authorization", "Bearer "}},
       401,
       refusal(kNoKeyText)},
      {"empty x-api-key", "10.0.5.31", {{"x-api-key", ""}}, 401, refusal(kUnknownKeyText)},
      {"unknown key",
       "10.0.5.31",
       {{"Authorization", "Bearer tv-nobody"}},
       401,
       refusal(kUnknownKeyText)},
      {"ended key",
       "10.0.5.31",
       {{"Authorization", "Bearer tv-ended"}},
       401,
       refusal(kUnknownKeyText)},
      {"owner no longer a member",
       "10.0.5.31",
       {{"x-api-key", "tv-orphan"}},
       401,
       refusal(kUnknownKeyText)},
      {"key from its network",
       "10.0.5.31",
       {{"Authorization", "Bearer tv-office"}},
       200,
       "tv-office"},
      {"key from elsewhere",
       "10.0.6.1",
       {{"Authorization", "Bearer tv-office"}},
       403,
       refusal(kWrongAddressText)},
      {"key without a network", "192.168.9.9", {{"x-api-key", "tv-open"}}, 200, "tv-open"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const api::Response r = pass(office_key_check(gate), request_from(c.peer, c.headers));
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.body, c.body);
    if (c.status != 200) {
      EXPECT_EQ(r.header("content-type"), "application/json");
    }
  }
}

TEST_F(GateFixture, PerMinuteLimitCountsOnlyAdmittedRequests) {
  // Each call wraps the same OfficeGate in a new layer, so the limit holds across calls only
  // because the counts live in the gate object.
  auto call = [&] {
    return pass(office_key_check(gate), request_from("10.0.0.1", {{"x-api-key", "tv-two"}})).status;
  };
  const auto start = now;
  EXPECT_EQ(call(), 200u);
  now = start + 10s;
  EXPECT_EQ(call(), 200u);
  now = start + 30s;
  EXPECT_EQ(call(), 429u) << "the third within the minute";
  EXPECT_EQ(pass(office_key_check(gate), request_from("10.0.0.1", {{"x-api-key", "tv-two"}})).body,
            refusal(kMinuteSpentText));
  now = start + 60s;
  EXPECT_EQ(call(), 200u)
      << "60 seconds after the first, its place is free; the refusals took none";
  // The window slides with the admissions. At 65 s those made at 10 s and 60 s are 55 s and 5 s
  // old, so both places are taken; a count that began afresh at 60 s would let this call in.
  now = start + 65s;
  EXPECT_EQ(call(), 429u) << "the second (at 10 s) and the fourth still count";
  // Another key has its own minute, and a new gate (a re-opening) starts from empty counts.
  EXPECT_EQ(
      pass(office_key_check(gate), request_from("10.0.0.1", {{"x-api-key", "tv-open"}})).status,
      200u);
  // The clock stays at 65 s, so the pass below can come only from the new gate's empty counts.
  gate = std::make_shared<OfficeGate>([this] { return state; }, [this] { return now; });
  EXPECT_EQ(call(), 200u);
}

TEST(LanKeyCheck, WantsItsOneKey) {
  const auto gate = lan_key_check("lan-key");
  const std::string body = refusal(kLanKeyText);
  // The wrong keys are near misses: one differs in its last letter, the other has the right key as
  // its beginning, so comparing a prefix would let it in. Missing, wrong and empty keys all get
  // the same text here, unlike at the office gate.
  for (const auto& headers : std::vector<std::vector<std::pair<std::string, std::string>>>{
           {},
           {{"Authorization", "Bearer lan-kez"}},
           {{"Authorization", "Bearer lan-key2"}},
           {{"x-api-key", ""}}}) {
    const auto r = pass(gate, request_from("192.168.1.2", headers));
    EXPECT_EQ(r.status, 401u);
    EXPECT_EQ(r.body, body);
  }
  const auto r = pass(gate, request_from("192.168.1.2", {{"x-api-key", "lan-key"}}));
  EXPECT_EQ(r.status, 200u);
  EXPECT_EQ(r.body, "(none)") << "the local network's gate sets no key scope";
}

}  // namespace
}  // namespace tavrin::service::office

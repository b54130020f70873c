// The handoff grant: which texts are grants, the one slot given out once and only while young,
// and the refusal of callers that are not this computer.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "http_calls.hpp"
#include "tavrin/api/dialects/handoff.hpp"

namespace tavrin::api {
namespace {

using namespace std::chrono_literals;
using testing::call;
using testing::header_of;
using testing::make_request;

TEST(HandoffGrant, OnlyTrimmedTextsOf22To64GrantCharactersAreGrants) {
  const std::string g22(22, 'a');
  const std::string g64 = std::string(62, 'Z') + "-_";
  struct Case {
    std::string body;
    std::optional<std::string> grant;
  };
  const Case cases[] = {
      {std::string(21, 'a'), std::nullopt},
      {g22, g22},
      {g64, g64},
      {g64 + "9", std::nullopt},
      {" \t\n" + g22 + "\r\n", g22},
      {std::string(11, 'a') + " " + std::string(11, 'a'), std::nullopt},
      {std::string(21, 'a') + ".", std::nullopt},
      {std::string(22, 'a') + "\xff", std::nullopt},
      {std::string(21, 'a') + "\xc3\xa9", std::nullopt},  // 22 characters, one not of the grant's
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    EXPECT_EQ(read_grant(c.body), c.grant);
  }
}

class HandoffRoutes : public ::testing::Test {
 protected:
  GrantSlot::Clock::time_point now{};
  std::shared_ptr<GrantSlot> slot = std::make_shared<GrantSlot>();
  Router router = handoff_router(slot, [this] { return now; });

  Response send(http::verb method, std::string body = {}, std::string origin = {}) {
    Request r = make_request(method, "/handoff/v1/grant", std::move(body), "text/plain");
    r.peer = {boost::asio::ip::make_address("127.0.0.1"), 50000};
    r.caller.is_local = true;
    r.message.set(http::field::host, "127.0.0.1:7600");
    if (!origin.empty()) r.message.set(http::field::origin, origin);
    return call(router.match(method, "/handoff/v1/grant").handler, std::move(r));
  }
  Response store(const std::string& grant) { return send(http::verb::post, grant); }
  Response take() { return send(http::verb::get); }
};

const std::string kFirst(22, 'f');
const std::string kSecond = "second-grant_0123456789";

TEST_F(HandoffRoutes, TheNewestGrantIsGivenOutOnce) {
  EXPECT_EQ(take().status, 204u);
  EXPECT_EQ(store(kFirst).status, 204u);
  EXPECT_EQ(store("  " + kSecond + "\n").status, 204u);
  const Response given = take();
  EXPECT_EQ(given.status, 200u);
  EXPECT_EQ(given.body, kSecond);
  EXPECT_EQ(header_of(given, "cache-control"), "no-store");
  const Response again = take();
  EXPECT_EQ(again.status, 204u);
  EXPECT_EQ(again.body, "");
}

TEST_F(HandoffRoutes, AMalformedGrantIsRefusedAndTheSlotKeepsItsGrant) {
  store(kFirst);
  const Response refused = store("too short");
  EXPECT_EQ(refused.status, 400u);
  EXPECT_EQ(refused.body, "");
  EXPECT_EQ(take().body, kFirst);
}

TEST_F(HandoffRoutes, AGrantLivesJustUnder300Seconds) {
  store(kFirst);
  now += 299s;
  EXPECT_EQ(take().body, kFirst);

  store(kSecond);
  now += 300s;
  EXPECT_EQ(take().status, 204u);
  now += 1s;
  EXPECT_EQ(take().status, 204u);
}

TEST_F(HandoffRoutes, AForeignPageIsRefusedAndChangesNothing) {
  store(kFirst);
  for (const auto method : {http::verb::post, http::verb::get}) {
    const Response r = send(method, kSecond, "https://pages.example");
    EXPECT_EQ(r.status, 403u);
    EXPECT_EQ(r.body, "");
  }
  EXPECT_EQ(send(http::verb::get, {}, "http://localhost:5173").body, kFirst);
}

TEST_F(HandoffRoutes, ACallerFromAnotherComputerIsRefused) {
  Request r = make_request(http::verb::post, "/handoff/v1/grant", kFirst, "text/plain");
  r.peer = {boost::asio::ip::make_address("192.168.1.20"), 50000};
  r.message.set(http::field::host, "192.168.1.10:7600");
  EXPECT_EQ(call(router.match(http::verb::post, "/handoff/v1/grant").handler, std::move(r)).status,
            403u);
  EXPECT_EQ(take().status, 204u);
}

// The node's routers share the process's one slot, whichever of them serves a call.
TEST(HandoffProcessSlot, AGrantStoredThroughOneRouterIsTakenThroughAnother) {
  auto local = [](http::verb method, std::string body) {
    Request r = make_request(method, "/handoff/v1/grant", std::move(body), "text/plain");
    r.peer = {boost::asio::ip::make_address("::1"), 50000};
    r.caller.is_local = true;
    r.message.set(http::field::host, "localhost:7600");
    return r;
  };
  const Router first = handoff_router();
  const Router second = handoff_router();
  EXPECT_EQ(call(first.match(http::verb::post, "/handoff/v1/grant").handler,
                 local(http::verb::post, kSecond))
                .status,
            204u);
  EXPECT_EQ(
      call(second.match(http::verb::get, "/handoff/v1/grant").handler, local(http::verb::get, {}))
          .body,
      kSecond);
}

}  // namespace
}  // namespace tavrin::api

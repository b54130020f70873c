// The giver's settings and budget, its hexadecimal text, the pool client without a pool node, and
// the routes' refusals, which leave the settings as they were.
#include <gtest/gtest.h>

#include <thread>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <nlohmann/json.hpp>

#include "tavrin/api/guard.hpp"
#include "tavrin/api/server.hpp"
#include "tavrin/test_support/plain_http.hpp"

#include "tavrin/common/files.hpp"
#include "tavrin/device/budget.hpp"
#include "tavrin/service/page/giver/pool_client.hpp"
#include "tavrin/service/page/giver/pool_node.hpp"
#include "tavrin/service/page/giver/routes.hpp"
#include "tavrin/service/page/giver/settings.hpp"
#include "tavrin/test_support/program.hpp"
#include "tavrin/test_support/run.hpp"
#include "tavrin/test_support/temp_folder.hpp"

namespace tavrin::service::page::giver {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;

// Checks the giver from its stored settings up to its HTTP routes. The first tests write a
// settings file into a temporary folder and read it back as settings, clock times and a budget;
// the next two cover the hexadecimal text and the pool client against a port where nothing
// listens. RoutesServer then puts the real router behind a loopback server, and the last test
// sends it requests one after another. That test depends on its order: the settings slot starts
// unset, is then filled, and the later replies build on the file the earlier ones left.
TEST(GiverSettings, ReadAnObjectOrTheDefault) {
  test_support::TempFolder tmp;
  EXPECT_EQ(read_giver_settings(tmp.path), (Json{{"on", false}}));
  // Text that is no JSON, and an array or a number, give the default, while "null" gives an empty
  // object without "on". A good object comes back whole, with keys such as "mine" untouched.
  for (const auto& [text, want] : std::vector<std::pair<std::string, Json>>{
           {"[1]", Json{{"on", false}}},
           {"5", Json{{"on", false}}},
           {"not json", Json{{"on", false}}},
           {"null", Json::object()},
           {R"({"on":true,"mine":[1]})", Json{{"on", true}, {"mine", {1}}}}}) {
    ASSERT_TRUE(write_file_atomic(tmp.path / kGiverFile, text));
    EXPECT_EQ(read_giver_settings(tmp.path), want) << text;
  }
  ASSERT_TRUE(
      write_giver_settings(tmp.path, Json{{"on", true}, {"hours", nullptr}, {"memoryGb", 8}}));
  // The text is compared exactly: keys in byte order, no spaces, and a null member written out
  // instead of dropped.
  EXPECT_EQ(*read_text_file(tmp.path / kGiverFile, 1000),
            R"({"hours":null,"memoryGb":8,"on":true})");
}

TEST(GiverSettings, ClockTimes) {
  // Minutes since midnight: "19:00" is 19 * 60 + 0 = 1140, and "8:5" is 485, so leading zeros are
  // not needed. Space around the whole text is dropped, but space before the colon refuses it. The
  // number 1140 is refused although it equals a valid minute, and the last case has an hour too
  // large for 32 bits.
  const std::vector<std::pair<Json, std::optional<std::uint32_t>>> cases{
      {"19:00", 1140},
      {" 08:00 ", 480},
      {"8:5", 485},
      {"0:00", 0},
      {"24:00", std::nullopt},
      {"12:60", std::nullopt},
      {"1900", std::nullopt},
      {"19:00:00", std::nullopt},
      {"19 :00", std::nullopt},
      {"", std::nullopt},
      {1140, std::nullopt},
      {"99999999999:00", std::nullopt}};
  for (const auto& [value, minute] : cases) EXPECT_EQ(parse_clock_time(value), minute) << value;
}

TEST(GiverSettings, TheBudgetLendsTheMemoryInTheHoursAndFollowsThePause) {
  test_support::TempFolder tmp;
  // A gigabyte is 10^9 bytes here, so 8 lends 8'000'000'000. A fraction, a negative number and a
  // number in quotes each lend 0 instead of being rounded or converted.
  for (const auto& [memory, bytes] : std::vector<std::pair<Json, std::uint64_t>>{
           {8, 8'000'000'000}, {8.5, 0}, {-1, 0}, {"8", 0}}) {
    ASSERT_TRUE(write_giver_settings(tmp.path, Json{{"memoryGb", memory}}));
    EXPECT_EQ(giver_budget(tmp.path).memory_bytes, bytes) << memory;
  }
  ASSERT_TRUE(
      write_giver_settings(tmp.path, Json{{"hours", {{"from", "19:00"}, {"to", "08:00"}}}}));
  // Hours across midnight stay one entry whose start, 1140, is greater than its end, 480; they are
  // not split in two.
  v1::Budget budget = giver_budget(tmp.path);
  ASSERT_EQ(budget.hours.size(), 1u);
  EXPECT_EQ(budget.hours[0].start_minute, 1140u);
  EXPECT_EQ(budget.hours[0].end_minute, 480u);
  EXPECT_EQ(budget.hours[0].weekdays, 0u);
  EXPECT_FALSE(budget.paused);
  // With one end missing the hours are left out altogether; no end is made up.
  ASSERT_TRUE(write_giver_settings(tmp.path, Json{{"hours", {{"from", "19:00"}}}}));
  EXPECT_TRUE(giver_budget(tmp.path).hours.empty());
  // The pause comes from the device's own budget in the same folder, not from the giver's
  // settings, which this step leaves alone.
  v1::Budget own;
  own.paused = true;
  ASSERT_TRUE(device::write_budget(tmp.path, own));
  EXPECT_TRUE(giver_budget(tmp.path).paused);
}

TEST(GiverHex, DecodesPairsOfDigits) {
  EXPECT_EQ(hex_decode("ab01"), (Bytes{171, 1}));
  EXPECT_EQ(hex_decode("AB01"), (Bytes{171, 1}));
  EXPECT_EQ(hex_decode(" AB01 "), (Bytes{171, 1}));
  // An odd count of digits, letters beyond f, and a JSON number all fail. The two accented letters
  // take four bytes in UTF-8, an even count, so the length alone would not refuse them.
  for (const Json& bad : {Json("abc"), Json("zz"), Json("\u00e9\u00e9"), Json(12)})
    EXPECT_FALSE(hex_decode(bad)) << bad.dump();
  EXPECT_EQ(hex_encode(Bytes{171, 1}), "ab01");
}

TEST(PoolClient, NoPoolNodeIsNotRunning) {
  const std::string api = "127.0.0.1:" + std::to_string(test_support::free_loopback_port(true));
  // A missing pool node is an ordinary status with running false, whereas joining without one is
  // an error that must carry a message.
  EXPECT_FALSE(test_support::run_to_value(pool_status(api)).running);
  auto joined = test_support::run_to_value(join_pool(api, v1::JoinPoolRequest{}));
  ASSERT_FALSE(joined);
  EXPECT_FALSE(joined.error().message.empty());
}

// The routes behind a real server on 127.0.0.1 with the control API's guard, which marks the
// requests of this computer as such.
class RoutesServer {
 public:
  // The head check is added before the router is moved into the server. Port 0 lets the system
  // choose a free port, so the address can only be put together once the listener exists. The
  // thread starts last, when everything it serves is in place.
  explicit RoutesServer(api::Router router) {
    router.check_heads(api::api_auth_check(std::nullopt, nullptr), true);
    auto listener = api::HttpServer::listen(io_.get_executor(),
                                            {boost::asio::ip::make_address("127.0.0.1"), 0});
    address_ = "127.0.0.1:" + std::to_string(listener->local_endpoint().port());
    server_ = api::HttpServer::serve(std::move(*listener), std::move(router));
    thread_ = std::thread([this] { io_.run(); });
  }
  // The thread is joined before the members go, since destroying a std::thread that is still
  // joinable ends the program and the loop uses io_ until it returns.
  ~RoutesServer() {
    server_->stop();
    work_.reset();
    io_.stop();
    thread_.join();
  }
  // Without an origin the header is left out, not sent empty.
  test_support::HttpReply call(std::string_view method, std::string_view target,
                               std::string_view body = {}, std::string origin = {}) const {
    std::vector<std::pair<std::string, std::string>> headers;
    if (!origin.empty()) headers.emplace_back("origin", origin);
    return test_support::http_call(address_, method, target, headers, body);
  }

 private:
  // Declared first because work_ is built from its executor; members are destroyed in reverse, so
  // io_ also outlives the server.
  boost::asio::io_context io_;
  // Keeps io_.run() from returning while the server has nothing to do.
  std::optional<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> work_{
      io_.get_executor()};
  std::unique_ptr<api::HttpServer> server_;
  std::string address_;
  std::thread thread_;
};

TEST(GiverRoutes, RefusalsChangeNothing) {
  test_support::TempFolder tmp;
  const RoutesServer server(giver_routes());
  // Before the slot is set, every route refuses.
  EXPECT_EQ(server.call("GET", "/giver/v1").status, 403u);
  // The pool address points at a port without a listener, so a request that gets as far as the
  // pool node fails there.
  PoolAddresses unused;
  unused.api = "127.0.0.1:" + std::to_string(test_support::free_loopback_port(true));
  set_giver_settings(tmp.path, unused);
  // "mine" is a key the rules do not set; it shows that saving rules keeps the other members.
  const Json before{{"on", false}, {"memoryGb", 2}, {"mine", "kept"}};
  ASSERT_TRUE(write_giver_settings(tmp.path, before));
  struct Case {
    std::string target;
    std::string body;
    unsigned status;
    std::string error;
  };
  // Each body breaks one rule: 4097 is one above the largest memory, equal or missing ends are no
  // hours, "abc" has an odd count of digits, and "A!==" is no base64. The last body passes these
  // checks and gets 502 from the absent pool node; its empty error means that only the status is
  // compared.
  for (const Case& c : std::vector<Case>{
           {"/giver/v1/rules", R"({"memoryGb":4097})", 400, kMemoryInGigabytes},
           {"/giver/v1/rules", R"({"memoryGb":8,"hours":{"from":"19:00","to":"19:00"}})", 400,
            kHoursAre},
           {"/giver/v1/rules", R"({"hours":{"from":"19:00"}})", 400, kHoursAre},
           {"/giver/v1/join", R"({"token":"AAAA","cluster":"abc","anchor":"ab"})", 400,
            kNamesNoCluster},
           {"/giver/v1/join", R"({"token":"A!==","cluster":"ab","anchor":"ab"})", 400,
            kNamesNoCluster},
           {"/giver/v1/join", "not json", 400, kNamesNoCluster},
           {"/giver/v1/join", R"({"token":"AAAA","cluster":"ab","anchor":"ab"})", 502, ""}}) {
    const test_support::HttpReply r = server.call("POST", c.target, c.body);
    EXPECT_EQ(r.status, c.status) << c.target << " " << c.body;
    if (!c.error.empty()) EXPECT_EQ(r.body, Json({{"error", c.error}}).dump()) << c.body;
    EXPECT_EQ(read_giver_settings(tmp.path), before) << c.body;
  }
  // The call comes from this computer, but the foreign origin is enough for a 403.
  EXPECT_EQ(server.call("POST", "/giver/v1/stop", "", "http://example.com").status, 403u);
  EXPECT_EQ(read_giver_settings(tmp.path), before);

  // The rules that pass; a fraction lends nothing.
  EXPECT_EQ(server.call("POST", "/giver/v1/rules", R"({"memoryGb":4096,"hours":null})").body,
            R"({"hours":null,"memoryGb":4096,"mine":"kept","on":false})");
  // The hours are stored as they were sent, leading space included, while 8.5 is stored as 0 and
  // replaces the 4096 of the call before.
  EXPECT_EQ(server
                .call("POST", "/giver/v1/rules",
                      R"({"memoryGb":8.5,"hours":{"from":" 19:00","to":"08:00"}})")
                .body,
            R"({"hours":{"from":" 19:00","to":"08:00"},"memoryGb":0,"mine":"kept","on":false})");
  // Stop with no pool node, and the status of a device whose pool node does not run.
  EXPECT_EQ(server.call("POST", "/giver/v1/stop").status, 204u);
  // The status also carries the stored settings, which is why "mine" appears in it.
  const Json status = Json::parse(server.call("GET", "/giver/v1").body);
  EXPECT_EQ(status["running"], false);
  EXPECT_EQ(status["key"], nullptr);
  EXPECT_EQ(status["joined"], false);
  EXPECT_EQ(status["platform"], "linux");
  EXPECT_EQ(status["homePaused"], false);
  EXPECT_EQ(status["mine"], "kept");
}

}  // namespace
}  // namespace tavrin::service::page::giver

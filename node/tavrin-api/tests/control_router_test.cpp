// The control API's routes: their order, the procedures and default answers through them, update
// files, the plain routes and the log of recent requests.
#include <gtest/gtest.h>

#include <fstream>
#include <regex>
#include <set>

#include <boost/asio/as_tuple.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http.hpp>
#include <nlohmann/json.hpp>

#include "fake_ports.hpp"
#include "http_calls.hpp"
#include "tavrin/api/connect.hpp"
#include "tavrin/api/control_router.hpp"
#include "tavrin/api/plain_routes.hpp"
#include "tavrin/api/recent_requests.hpp"
#include "tavrin/api/server.hpp"
#include "tavrin/test_support/temp_folder.hpp"

namespace tavrin::api {
namespace {

namespace fs = std::filesystem;
using testing::answer;
using testing::FakeAsk;
using testing::FakeCluster;
using testing::FakeDevice;
using testing::FakeModels;
using testing::FakeUpdates;
using testing::has_header;
using testing::header_of;
using testing::make_request;

// Unary calls carry a bare message under this type, while streamed calls wrap each message in an
// envelope and use kStream. A test picks the form of a call by passing one or the other to post().
const std::string kProto = "application/proto";
const std::string kStream = "application/connect+proto";

class ControlRoutes : public ::testing::Test {
 protected:
  // The fakes stand before `routes` because members are initialised in declaration order and the
  // route table is built from them. Tests keep these pointers to script a fake before a call and
  // to read what it recorded afterwards. GoogleTest builds a new fixture for each test, so no
  // recorded call carries over.
  std::shared_ptr<FakeAsk> ask = std::make_shared<FakeAsk>();
  std::shared_ptr<FakeCluster> cluster = std::make_shared<FakeCluster>();
  std::shared_ptr<FakeModels> models = std::make_shared<FakeModels>();
  std::shared_ptr<FakeUpdates> updates = std::make_shared<FakeUpdates>();
  std::shared_ptr<FakeDevice> device = std::make_shared<FakeDevice>();
  std::vector<Router::Route> routes =
      control_api_routes(testing::ports_of(ask, cluster, models, updates, device));

  // Looks a route up by its exact path text, so a pattern such as "/updates/{name}" is asked for
  // with its braces. The reference points into `routes`, which must not change while it is held.
  // An unknown path throws with its name, so a typo in a test doesn't end in a call through an
  // empty handler.
  const Handler& route(std::string_view path) {
    for (const auto& r : routes)
      if (r.path == path) return r.handler;
    throw std::runtime_error("no route " + std::string(path));
  }
  const Handler& procedure(std::string_view method) {
    return route(std::string(kClusterServicePrefix) + "/" + std::string(method));
  }
  // Runs a procedure's handler directly, with no router or server in between; that is why the
  // target can be a plain "/". What a server would find out about the caller has to be passed in
  // `caller`, whose default stands for a caller that is not local and has no key.
  testing::Answered post(std::string_view method, std::string body = {}, std::string type = kProto,
                         Caller caller = {}) {
    auto request = make_request(http::verb::post, "/", std::move(body), std::move(type));
    request.caller = std::move(caller);
    return answer(procedure(method), std::move(request));
  }
};

TEST_F(ControlRoutes, EveryProcedureAndPlainRouteInTheTablesOrder) {
  // The position of each name counts, since the loop below compares the table index by index.
  // Names that start with a slash are plain routes and the rest are procedures of the cluster
  // service.
  const std::vector<std::string> names{
      "GetCluster",     "WatchCluster", "CreateTicket",     "AnswerJoin",      "RemoveMember",
      "UpdateCluster",  "SetPerson",    "SetPolicy",        "GiveTokens",      "AskForMore",
      "DismissRequest", "MeasureAll",   "SetGroup",         "SetApiNetwork",   "CreateKey",
      "CreateBatch",    "RevokeKey",    "SaveRecovery",     "/updates/load",   "SendUpdate",
      "StopUpdate",     "OpenDoor",     "ListDoors",        "KnockDoor",       "GetAudit",
      "CreateCluster",  "JoinPool",     "JoinCluster",      "SetBudget",       "RunModel",
      "StopModel",      "Ask",          "ListModels",       "ListCatalog",     "PullModel",
      "FindModelFiles", "/metrics",     "/requests/recent", "/updates/{name}", "/audit/report.pdf"};
  // Stops the test on a difference in length, because the loop indexes `routes` by the positions
  // in `names`.
  ASSERT_EQ(routes.size(), names.size());
  for (std::size_t i = 0; i < names.size(); ++i) {
    const bool plain = names[i].starts_with('/');
    // The service prefix is spelled out here and not taken from kClusterServicePrefix, so a change
    // to that constant shows up as a failure.
    EXPECT_EQ(routes[i].path, plain ? names[i] : "/tavrin.v1.ClusterService/" + names[i]);
    const bool post = !plain || names[i] == "/updates/load";
    EXPECT_EQ(routes[i].method, post ? http::verb::post : http::verb::get) << names[i];
    // 4'294'967'296 bytes is 4 GiB. Every other route has no limit of its own, and the router
    // fills in its default when it matches one.
    EXPECT_EQ(routes[i].body_limit, names[i] == "/updates/load"
                                        ? std::optional<std::uint64_t>(4'294'967'296)
                                        : std::nullopt);
  }

  // Every method of the service has its procedure.
  std::ifstream proto(TAVRIN_SOURCE_DIR "/node/tavrin-protocol/proto/tavrin/v1/service.proto");
  // A file that cannot be opened gives an empty text, hence an empty `declared`, and the
  // comparison at the end fails instead of passing unnoticed.
  std::string text((std::istreambuf_iterator<char>(proto)), {});
  std::set<std::string> declared, served;
  // Matches "rpc", one space, the name and the opening bracket directly after it. A declaration
  // laid out in another way would not be counted.
  const std::regex rpc(R"(rpc (\w+)\()");
  for (auto it = std::sregex_iterator(text.begin(), text.end(), rpc); it != std::sregex_iterator();
       ++it)
    declared.insert((*it)[1]);
  for (const auto& n : names)
    if (!n.starts_with('/')) served.insert(n);
  // Comparing the sets works in both directions: a method declared without a route and a route
  // without a declaration both fail.
  EXPECT_EQ(declared, served);
}

TEST_F(ControlRoutes, ProceduresAnswerWithTheBackendsMessagesAndDefaults) {
  auto cluster = post("GetCluster");
  EXPECT_EQ(cluster.response.status, 200u);
  auto decoded = v1::GetClusterResponse::decode(std::span(
      reinterpret_cast<const std::uint8_t*>(cluster.body().data()), cluster.body().size()));
  ASSERT_TRUE(decoded.has_value());
  EXPECT_EQ(decoded->cluster->name, "home");

  struct Case {
    std::string method;
    std::string body;
    unsigned status;
    std::string answer;  // the JSON body of a refusal; empty for a success with no fields
  };
  // 1'048'577 is one byte more than 1 MiB. GetAudit refuses an empty request for its missing log
  // but the long one for its size, so the size is checked before the backend is asked.
  // FindModelFiles accepts an empty request, which shows that the length alone causes its refusal.
  const std::vector<Case> cases{
      {"GetAudit", "", 400,
       R"({"code":"failed_precondition","message":"this device keeps no log of the cluster"})"},
      {"GetAudit", std::string(1'048'577, '\0'), 400,
       R"({"code":"invalid_argument","message":"the request is too large"})"},
      {"FindModelFiles", "", 200, ""},
      {"FindModelFiles", std::string(1'048'577, '\0'), 400,
       R"({"code":"invalid_argument","message":"the request is too large"})"},
      {"JoinPool", "", 400,
       R"({"code":"failed_precondition","message":"this device belongs to a cluster already"})"},
      {"CreateBatch", "", 400,
       R"({"code":"failed_precondition","message":"this device belongs to no cluster yet"})"},
      {"ListDoors", "", 400,
       R"({"code":"failed_precondition","message":"this device is already in a cluster"})"},
      {"SetBudget", "", 200, ""},
      {"ListCatalog", "", 200, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method);
    auto got = post(c.method, c.body);
    EXPECT_EQ(got.response.status, c.status);
    EXPECT_EQ(got.body(), c.answer);
    // The type follows the outcome: a success answers in the request's protobuf type, a refusal as
    // JSON even though the request was protobuf.
    EXPECT_EQ(header_of(got.response, "content-type"),
              c.status == 200 ? kProto : "application/json");
  }
  // A budget that the request leaves out is passed at its defaults.
  ASSERT_EQ(device->budgets.size(), 1u);
  // The table above holds a single SetBudget case, hence one recorded budget. Its request body was
  // empty, so the value comes from decoding and not from the caller.
  EXPECT_EQ(device->budgets[0], v1::Budget{});
}

TEST_F(ControlRoutes, StreamedDefaultsEndWithTheirRefusal) {
  Caller local;
  local.is_local = true;
  // Five zero bytes are a whole envelope around an empty message: one flag byte of 0 and a
  // four-byte length of 0.
  auto pull = post("PullModel", std::string(5, '\0'), kStream, local);
  // A streamed call answers 200 even when it is refused. The refusal travels in the last envelope,
  // whose flag 2 marks the end of the stream.
  EXPECT_EQ(pull.response.status, 200u);
  EXPECT_EQ(
      pull.body(),
      encode_connect_envelope(
          2, R"({"error":{"code":"unimplemented","message":"this device downloads no models"}})"));
  // Has to be read before the next call, which overwrites it. The two calls differ in nothing but
  // the caller's is_local.
  EXPECT_EQ(models->pull_from_this_computer, true);
  auto remote = post("PullModel", std::string(5, '\0'), kStream);
  EXPECT_EQ(models->pull_from_this_computer, false);

  auto join = post("JoinCluster", std::string(5, '\0'), kStream);
  EXPECT_EQ(join.response.status, 200u);
  EXPECT_EQ(
      join.body(),
      encode_connect_envelope(
          2,
          R"({"error":{"code":"failed_precondition","message":"this device belongs to a cluster already"}})"));
}

// Three questions cover the choice of key: none in the message and one from the caller, one in
// both places, and none anywhere. The message's own key wins over the caller's, and with neither
// the key stays empty.
TEST_F(ControlRoutes, AQuestionWithoutAKeyTakesTheCallers) {
  Caller keyed;
  keyed.api_key = "caller-key";
  v1::AskRequest own;
  own.api_key = "own-key";
  auto bytes = own.encode_to_bytes();
  // The fake has no steps to send here, so the whole body is the closing envelope.
  EXPECT_EQ(post("Ask", std::string(5, '\0'), kStream, keyed).body(), kEndEnvelope);
  post("Ask", encode_connect_envelope(0, std::string(bytes.begin(), bytes.end())), kStream, keyed);
  post("Ask", std::string(5, '\0'), kStream);
  ASSERT_EQ(ask->asks.size(), 3u);
  EXPECT_EQ(ask->asks[0].api_key, "caller-key");
  EXPECT_EQ(ask->asks[1].api_key, "own-key");
  EXPECT_EQ(ask->asks[2].api_key, "");
}

TEST_F(ControlRoutes, UpdateFiles) {
  // The JSON files differ in how far they can be rewritten. latest.json has a relative url that
  // gets an address put before it; OTHER.JSON shows that the ending counts in capitals too and
  // that a url that is no text stays as it is. A file named just ".json" goes out unread as plain
  // bytes, while broken.json cannot be parsed and is answered with 404.
  updates->update_files = {
      {"tavrin-setup.exe", "MZ\x00binary"},
      {"latest.json", R"({"version":"1.2","url":"/updates/tavrin-setup.exe","b":[{"z":1,"a":2}]})"},
      {"OTHER.JSON", R"({"url":7})"},
      {".json", "{not json"},
      {"broken.json", "{not json"},
  };
  struct Case {
    std::string name;
    std::string target;
    // The Host header of the request, which ends up in the rewritten url; none leaves the request
    // as make_request built it.
    std::optional<std::string> host;
    unsigned status;
    std::string type;
    std::string body;
    std::optional<std::string> version;  // what the updates were asked; none: not asked
  };
  const std::string setup("MZ\x00binary");
  const std::vector<Case> cases{
      {"tavrin-setup.exe",
       "/updates/tavrin-setup.exe?v=1.2.3",
       {},
       200,
       "application/octet-stream",
       setup,
       "1.2.3"},
      {"tavrin-setup.exe",
       "/updates/tavrin-setup.exe?v=1.2.3%2B4",
       {},
       200,
       "application/octet-stream",
       setup,
       ""},
      {"tavrin-setup.exe",
       "/updates/tavrin-setup.exe?a=1&v=2",
       {},
       200,
       "application/octet-stream",
       setup,
       "2"},
      {"tavrin-setup.exe",
       "/updates/tavrin-setup.exe?v=&v=2",
       {},
       200,
       "application/octet-stream",
       setup,
       ""},
      {"tavrin-setup.exe",
       "/updates/tavrin-setup.exe?v=" + std::string(33, '1'),
       {},
       200,
       "application/octet-stream",
       setup,
       ""},
      {"tavrin-setup.exe",
       "/updates/tavrin-setup.exe?v=1.0-beta+2",
       {},
       200,
       "application/octet-stream",
       setup,
       "1.0-beta+2"},
      {"tavrin-setup.exe",
       "/updates/tavrin-setup.exe",
       {},
       200,
       "application/octet-stream",
       setup,
       ""},
      {"latest.json", "/updates/latest.json", "192.168.1.5:7600", 200, "application/json",
       R"({"b":[{"a":2,"z":1}],"url":"http://192.168.1.5:7600/updates/tavrin-setup.exe","version":"1.2"})",
       ""},
      {"latest.json",
       "/updates/latest.json",
       {},
       200,
       "application/json",
       R"({"b":[{"a":2,"z":1}],"url":"http://127.0.0.1:7600/updates/tavrin-setup.exe","version":"1.2"})",
       ""},
      {"latest.json", "/updates/latest.json", std::string("evil\x01host"), 200, "application/json",
       R"({"b":[{"a":2,"z":1}],"url":"http://127.0.0.1:7600/updates/tavrin-setup.exe","version":"1.2"})",
       ""},
      {"OTHER.JSON", "/updates/OTHER.JSON", {}, 200, "application/json", R"({"url":7})", ""},
      {".json", "/updates/.json", {}, 200, "application/octet-stream", "{not json", ""},
      {"broken.json", "/updates/broken.json", {}, 404, "", "", ""},
      {"missing.exe", "/updates/missing.exe", {}, 404, "", "", ""},
      {"../secret", "/updates/..%2Fsecret", {}, 404, "", "", std::nullopt},
      {"a/b", "/updates/a%2Fb", {}, 404, "", "", std::nullopt},
      {"a\\b", "/updates/a%5Cb", {}, 404, "", "", std::nullopt},
      {"..", "/updates/..", {}, 404, "", "", std::nullopt},
      {"x..json", "/updates/x..json", {}, 404, "", "", std::nullopt},
      {"", "/updates/", {}, 404, "", "", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    // The fixture is shared by all cases of the loop, so the asks of the case before must go, or
    // the count of one below would be wrong.
    updates->update_asks.clear();
    auto request = make_request(http::verb::get, c.target);
    // Taking the name out of the path is the router's work, which is bypassed here, so the decoded
    // name is set by hand: "/updates/..%2Fsecret" comes with "../secret".
    request.params["name"] = c.name;
    if (c.host) request.message.set(http::field::host, *c.host);
    auto got = answer(route("/updates/{name}"), std::move(request));
    EXPECT_EQ(got.response.status, c.status);
    EXPECT_EQ(header_of(got.response, "content-type"), c.type);
    EXPECT_EQ(got.body(), c.body);
    // A 404 alone doesn't tell why. missing.exe and broken.json are refused after the updates were
    // asked for them, the names with separators or dots before.
    if (c.version) {
      ASSERT_EQ(updates->update_asks.size(), 1u);
      EXPECT_EQ(updates->update_asks[0], std::make_pair(c.name, *c.version));
    } else {
      EXPECT_TRUE(updates->update_asks.empty());
    }
  }
}

TEST_F(ControlRoutes, MetricsUpdateUploadAndAuditReport) {
  auto metrics = answer(route("/metrics"), make_request(http::verb::get, "/metrics"));
  EXPECT_EQ(metrics.response.status, 200u);
  EXPECT_EQ(header_of(metrics.response, "content-type"), "text/plain; version=0.0.4");
  EXPECT_EQ(metrics.body(), cluster->metrics_text);

  // Without a loaded update the fake refuses as a member that is no admin does.
  auto refused =
      answer(route("/updates/load"), make_request(http::verb::post, "/updates/load", "bundle"));
  EXPECT_EQ(refused.response.status, 403u);
  EXPECT_EQ(refused.body(),
            R"({"code":"permission_denied","message":"only an admin loads an update"})");
  EXPECT_EQ(header_of(refused.response, "tavrin-refusal"), "admin.update_load");
  // From here on the fake accepts uploads. The quotes in the notes check that the answer is
  // escaped as JSON.
  updates->loaded_update = LoadedUpdate{"1.0", "fixes \"x\"", 6, {"windows-x64", "linux-x64"}};
  auto loaded =
      answer(route("/updates/load"), make_request(http::verb::post, "/updates/load", "bundle"));
  EXPECT_EQ(loaded.response.status, 200u);
  EXPECT_EQ(header_of(loaded.response, "content-type"), "application/json");
  // The keys come in alphabetical order, as nlohmann's default object sorts them, so the text can
  // be compared whole.
  EXPECT_EQ(
      loaded.body(),
      R"({"notes":"fixes \"x\"","size":6,"targets":["windows-x64","linux-x64"],"version":"1.0"})");
  // The fake names no folder for uploads here, so the body is handed over in memory.
  EXPECT_EQ(updates->loaded_file, "bundle");

  auto no_log =
      answer(route("/audit/report.pdf"), make_request(http::verb::get, "/audit/report.pdf"));
  EXPECT_EQ(no_log.response.status, 403u);
  // This refusal is plain text, whereas GetAudit gives the same sentence inside a JSON error.
  EXPECT_EQ(no_log.body(), "this device keeps no log of the cluster");
  cluster->report = "%PDF-1.4";
  auto report =
      answer(route("/audit/report.pdf"), make_request(http::verb::get, "/audit/report.pdf"));
  EXPECT_EQ(report.response.status, 200u);
  EXPECT_EQ(header_of(report.response, "content-type"), "application/pdf");
  EXPECT_EQ(header_of(report.response, "content-disposition"),
            "attachment; filename=\"tavrin-report.pdf\"");
  EXPECT_EQ(report.body(), "%PDF-1.4");
}

void piece_steps(FakeAsk& ask) {
  v1::AskResponse one;
  one.step.emplace<v1::AskResponse::kPiece>("one");
  ask.ask_steps = {one};
}

// Sets just the time and the two texts. The other fields keep their defaults, which the JSON check
// below relies on.
RequestRecord record(std::int64_t at) {
  RequestRecord r;
  r.at_ms = at;
  r.endpoint = "/v1/chat/completions";
  r.agent = "curl";
  return r;
}

TEST(RecentRequests, KeepsTheNewestThousandNewestFirst) {
  RecentRequests log;
  EXPECT_TRUE(log.newest().empty());
  // The times run from 0 to 1499. With room for 1000 the first 500 are dropped, so the newest is
  // 1499 and the oldest left is 500.
  for (int i = 0; i < 1500; ++i) log.add(record(i));
  auto newest = log.newest(RecentRequests::kMost);
  ASSERT_EQ(newest.size(), 1000u);
  EXPECT_EQ(newest.front().at_ms, 1499);
  EXPECT_EQ(newest.back().at_ms, 500);
  EXPECT_EQ(log.newest(2).size(), 2u);

  auto full = record(7);
  full.key = "ci-key";
  full.status = 200;
  full.tokens_in = 3;
  full.tokens_out = 4;
  full.ms = 50;
  full.first_token_ms = 12;
  full.queued = 1;
  // Key, first token time and queue place are null when they were not recorded, while status,
  // counts and duration are plain zeros. A reader can thus tell "not known" from a measured 0.
  EXPECT_EQ(
      recent_request_json(record(7)).dump(),
      R"({"agent":"curl","atMs":7,"endpoint":"/v1/chat/completions","firstTokenMs":null,"key":null,"ms":0,)"
      R"("queued":null,"status":0,"tokensIn":0,"tokensOut":0})");
  EXPECT_EQ(
      recent_request_json(full).dump(),
      R"({"agent":"curl","atMs":7,"endpoint":"/v1/chat/completions","firstTokenMs":12,"key":"ci-key","ms":50,)"
      R"("queued":1,"status":200,"tokensIn":3,"tokensOut":4})");
}

TEST_F(ControlRoutes, RecentRequestsOnlyForThisComputersPages) {
  // Builds a request from a loopback peer, with or without an Origin header. The handler is called
  // without the server's layers, so is_local is set here by hand.
  auto from = [](std::optional<std::string> origin) {
    auto request = make_request(http::verb::get, "/requests/recent");
    request.peer = {boost::asio::ip::make_address("127.0.0.1"), 50000};
    request.message.set(http::field::host, "127.0.0.1:7600");
    request.caller.is_local = true;  // as the guard finds a loopback caller
    if (origin) request.message.set(http::field::origin, *origin);
    return request;
  };
  // The list is the process's: other tests of this program may have filled it before.
  const bool fresh = recent_requests().newest().empty();
  auto empty = answer(route("/requests/recent"), from(std::nullopt));
  EXPECT_EQ(empty.response.status, 200u);
  // The exact text holds just for an empty list. When an earlier test has added records, the
  // status is all that can be checked.
  if (fresh) {
    EXPECT_EQ(empty.body(), R"({"most":1000,"requests":[]})");
  }

  recent_requests().add(record(1));
  recent_requests().add(record(2));
  auto two = nlohmann::json::parse(
      answer(route("/requests/recent"), from("http://127.0.0.1:7600")).body());
  // At least two, since older records may follow. The newest come first, so the two just added
  // stand at 0 and 1 whatever was there before.
  ASSERT_GE(two["requests"].size(), 2u);
  EXPECT_EQ(two["requests"][0]["atMs"], 2);
  EXPECT_EQ(two["requests"][1]["atMs"], 1);

  // The caller is still local, but the Origin names another site: a page from elsewhere, open in a
  // browser on this computer, must not read the list.
  auto other_site = answer(route("/requests/recent"), from("https://example.com"));
  EXPECT_EQ(other_site.response.status, 403u);
  EXPECT_EQ(other_site.body(), "");
}

TEST(ControlRouter, ThePanelAnswersWhatNoRouteTakes) {
  auto fake = std::make_shared<FakeCluster>();
  test_support::TempFolder panel;
  std::ofstream(panel / "index.html") << "<html>panel</html>";
  const Router with_panel = control_api_router(testing::ports_of(fake), panel.path);
  const Router without = control_api_router(testing::ports_of(fake), std::nullopt);

  // The folder has no file "settings", so the panel answers with index.html and leaves the path to
  // the page's own code.
  auto page = answer(with_panel.match(http::verb::get, "/settings").handler,
                     make_request(http::verb::get, "/settings"));
  EXPECT_EQ(page.response.status, 200u);
  EXPECT_EQ(page.body(), "<html>panel</html>");
  EXPECT_EQ(header_of(page.response, "cache-control"), "no-cache");

  // A procedure's name in another case is no procedure: the panel refuses the method, and without
  // a panel nothing answers.
  const std::string lower = "/tavrin.v1.ClusterService/getcluster";
  auto refused = answer(with_panel.match(http::verb::post, lower).handler,
                        make_request(http::verb::post, lower));
  EXPECT_EQ(refused.response.status, 405u);
  EXPECT_EQ(header_of(refused.response, "allow"), "GET,HEAD");
  // match() gives a handler that can be called even when no route fits; without a panel that
  // handler answers 404.
  auto missing =
      answer(without.match(http::verb::post, lower).handler, make_request(http::verb::post, lower));
  EXPECT_EQ(missing.response.status, 404u);

  // The panel takes what is left over and must not hide a real procedure.
  auto cluster = with_panel.match(http::verb::post, "/tavrin.v1.ClusterService/GetCluster");
  EXPECT_EQ(
      answer(cluster.handler, make_request(http::verb::post, "/", "", kProto)).response.status,
      200u);
  // The table sets no limit for GetCluster, so the match carries the default.
  EXPECT_EQ(cluster.body_limit, kDefaultBodyLimit);
  EXPECT_EQ(with_panel.match(http::verb::post, "/updates/load").body_limit, kUpdateUploadMost);
}

// One POST over a fresh connection; the answer read whole, a chunked body joined.
boost::asio::awaitable<http::response<http::string_body>> post_over_http(
    boost::asio::ip::tcp::endpoint to, std::string target, std::string type, std::string body) {
  // With as_tuple an error comes back as a value next to the result instead of being thrown, so
  // each step can decide what to do with it.
  constexpr auto use_tuple = boost::asio::as_tuple(boost::asio::use_awaitable);
  boost::beast::tcp_stream stream(co_await boost::asio::this_coro::executor);
  // One deadline for connecting, writing and reading together, as it is not renewed in between.
  stream.expires_after(std::chrono::seconds(20));
  auto [connect_error] = co_await stream.async_connect(to, use_tuple);
  EXPECT_FALSE(connect_error);
  http::request<http::string_body> request{http::verb::post, target, 11};
  request.set(http::field::host, "127.0.0.1");
  request.set(http::field::content_type, type);
  request.body() = std::move(body);
  // Sets Content-Length from the body, so it has to come after the body is in place.
  request.prepare_payload();
  auto [write_error, written] = co_await http::async_write(stream, request, use_tuple);
  http::response_parser<http::string_body> parser;
  // Beast's parser limits a body's size by default; this lifts it so that the client never refuses
  // an answer by itself.
  parser.body_limit(boost::none);
  boost::beast::flat_buffer buffer;
  // A refused body may close the connection before the whole request was written.
  auto [read_error, read] = co_await http::async_read(stream, buffer, parser, use_tuple);
  EXPECT_FALSE(read_error) << read_error.message() << " (writing: " << write_error.message() << ")";
  co_return parser.release();
}

TEST(ControlRouter, BodyLimitsAndStreamsOverTheServer) {
  auto ask = std::make_shared<FakeAsk>();
  auto updates = std::make_shared<FakeUpdates>();
  updates->loaded_update = LoadedUpdate{"1.0", "", 0, {}};
  piece_steps(*ask);
  test_support::run_async([ask, updates]() -> boost::asio::awaitable<void> {
    // Port 0 lets the system choose a free port, so tests can run side by side. The port in use is
    // read back from local_endpoint().
    auto started = HttpServer::start(
        co_await boost::asio::this_coro::executor, {boost::asio::ip::make_address("127.0.0.1"), 0},
        control_api_router(testing::ports_of(ask, updates), std::nullopt));
    // GoogleTest's own ASSERT macros use a plain return, which a coroutine does not allow.
    CO_ASSERT_TRUE(started.has_value());
    const auto at = (*started)->local_endpoint();
    const std::string budget = std::string(kClusterServicePrefix) + "/SetBudget";

    // Two limits apply in turn. 3'000'000 bytes exceed what the server takes for this route, which
    // gives a bare 413. 1'500'000 bytes pass the server but exceed the procedure's 1 MiB, which
    // gives a 400 with the JSON error a Connect client understands.
    auto over_server = co_await post_over_http(at, budget, kProto, std::string(3'000'000, '\0'));
    EXPECT_EQ(over_server.result_int(), 413);
    auto over_connect = co_await post_over_http(at, budget, kProto, std::string(1'500'000, '\0'));
    EXPECT_EQ(over_connect.result_int(), 400);
    EXPECT_EQ(over_connect.body(),
              R"({"code":"invalid_argument","message":"the request is too large"})");
    // The upload's route takes far more than the server's usual limit.
    auto upload = co_await post_over_http(at, "/updates/load", "application/octet-stream",
                                          std::string(8'000'000, 'u'));
    EXPECT_EQ(upload.result_int(), 200);
    EXPECT_EQ(updates->loaded_file->size(), 8'000'000u);

    auto asked = co_await post_over_http(at, std::string(kClusterServicePrefix) + "/Ask", kStream,
                                         std::string(5, '\0'));
    EXPECT_EQ(asked.result_int(), 200);
    EXPECT_EQ(asked[http::field::content_type], kStream);
    // The message is five bytes: 0x0a for field 1 with a length ahead, 0x03 for that length, then
    // "one". The closing envelope follows directly after it.
    EXPECT_EQ(asked.body(), encode_connect_envelope(0, std::string("\x0a\x03one", 5)) +
                                std::string(kEndEnvelope));
    (*started)->stop();
  });
}

// An installer (a sparse file of 256 MiB) goes out in pieces after its Content-Length, as the
// connection takes them; its first and last bytes arrive where they are.
TEST(ControlRouter, AnInstallerGoesOutInPieces) {
  test_support::TempFolder dir;
  const auto file = dir.path / "installer";
  static constexpr std::uint64_t kSize = 256ull << 20;
  {
    std::ofstream out(file, std::ios::binary);
    out << "MZ";
    // Jumps to three bytes before the end, so that "END" finishes the file at exactly 268'435'456
    // bytes. The gap was never written and reads as zeros.
    out.seekp(static_cast<std::streamoff>(kSize - 3));
    out << "END";
  }
  auto updates = std::make_shared<FakeUpdates>();
  updates->installers["tavrin-setup.exe"] = file;
  test_support::run_async(
      [updates]() -> boost::asio::awaitable<void> {
        constexpr auto use_tuple = boost::asio::as_tuple(boost::asio::use_awaitable);
        auto started =
            HttpServer::start(co_await boost::asio::this_coro::executor,
                              {boost::asio::ip::make_address("127.0.0.1"), 0},
                              control_api_router(testing::ports_of(updates), std::nullopt));
        CO_ASSERT_TRUE(started.has_value());
        boost::beast::tcp_stream stream(co_await boost::asio::this_coro::executor);
        stream.expires_after(std::chrono::seconds(60));
        auto [connect_error] =
            co_await stream.async_connect((*started)->local_endpoint(), use_tuple);
        CO_ASSERT_TRUE(!connect_error);
        http::request<http::empty_body> request{http::verb::get, "/updates/tavrin-setup.exe?v=1.0",
                                                11};
        request.set(http::field::host, "127.0.0.1");
        co_await http::async_write(stream, request, use_tuple);
        // buffer_body reads into memory the caller provides, so the test holds 1 MiB at a time and
        // not the whole file.
        http::response_parser<http::buffer_body> parser;
        parser.body_limit(boost::none);
        boost::beast::flat_buffer buffer;
        auto [header_error, header_read] =
            co_await http::async_read_header(stream, buffer, parser, use_tuple);
        CO_ASSERT_TRUE(!header_error);
        EXPECT_EQ(parser.get().result_int(), 200u);
        // The length is known from the header on, although the body follows in pieces.
        EXPECT_EQ(parser.get()[http::field::content_length], std::to_string(kSize));
        EXPECT_EQ(parser.get()[http::field::content_type], "application/octet-stream");
        std::vector<char> piece(1 << 20);
        std::uint64_t got = 0;
        std::string first, last;
        while (!parser.is_done()) {
          // Has to be set again before each read, since the parser moves the pointer and lowers
          // the size as it fills the piece.
          parser.get().body().data = piece.data();
          parser.get().body().size = piece.size();
          auto [ec, n] = co_await http::async_read_some(stream, buffer, parser, use_tuple);
          // The piece is full and the parser wants a new one; the next round provides it, so this
          // is no failure.
          if (ec == http::error::need_buffer) ec = {};
          CO_ASSERT_TRUE(!ec);
          // After the read, size is the room left over: with 48'576 of 1'048'576 left, 1'000'000
          // bytes came in.
          const std::size_t filled = piece.size() - parser.get().body().size;
          if (got == 0 && filled >= 2) first.assign(piece.data(), 2);
          // Each piece of three bytes or more replaces the text, so after the loop it holds the
          // end of the last such piece. A read that fills nothing leaves it alone.
          if (filled >= 3) last.assign(piece.data() + filled - 3, 3);
          got += filled;
        }
        EXPECT_EQ(got, kSize);
        EXPECT_EQ(first, "MZ");
        EXPECT_EQ(last, "END");
        (*started)->stop();
      },
      std::chrono::seconds(240));
}

// A tar archive's first block: a name and its checksum as tar writes it.
std::string tar_block() {
  std::string block(kTarBlock, '\0');
  block.replace(0, 9, "notes.txt");
  // Tar counts the eight bytes of the checksum field as spaces, so they must be filled in before
  // the sum is taken.
  block.replace(148, 8, "        ");
  std::uint32_t sum = 0;
  // The cast keeps bytes above 127 from being added as negative numbers where char is signed.
  for (char c : block) sum += static_cast<unsigned char>(c);
  char digits[8];
  // For this block the name adds up to 951 and the eight spaces to 256, together 1207, written in
  // octal as "002267".
  std::snprintf(digits, sizeof digits, "%06o", sum);
  // Six digits and a zero byte replace seven of the eight spaces; the last space stays, which is
  // the form tar gives this field.
  block.replace(148, 7, std::string(digits, 6) + '\0');
  return block;
}

// Where the updates have a folder for uploads, an upload goes to a file there as it arrives: the
// updates are handed the file, which is gone once the call is answered. An upload whose first
// block is no tar header is refused as it arrives, with nothing kept.
TEST(ControlRouter, UploadsAreKeptInAFileAsTheyArrive) {
  test_support::TempFolder dir;
  auto updates = std::make_shared<FakeUpdates>();
  updates->loaded_update = LoadedUpdate{"1.0", "", 0, {}};
  // Naming a folder is what switches uploads from memory to a file.
  updates->uploads = dir.path / "updates";
  EXPECT_FALSE(update_file_head_problem(tar_block()));
  EXPECT_EQ(update_file_head_problem(std::string(kTarBlock, 'x')),
            "the file is not an update file (a tar archive)");
  // Less than a full block can't be judged as a header and counts as a problem, even when its
  // bytes are the start of a good one.
  EXPECT_TRUE(update_file_head_problem(tar_block().substr(0, 100)));
  test_support::run_async([&]() -> boost::asio::awaitable<void> {
    auto started = HttpServer::start(co_await boost::asio::this_coro::executor,
                                     {boost::asio::ip::make_address("127.0.0.1"), 0},
                                     control_api_router(testing::ports_of(updates), std::nullopt));
    CO_ASSERT_TRUE(started.has_value());
    const auto at = (*started)->local_endpoint();
    // Just the first block is a real tar header. The rest is filler, which passes because the
    // check at arrival looks at the head alone.
    const std::string upload = tar_block() + std::string(8'000'000, 'u');
    auto loaded = co_await post_over_http(at, "/updates/load", "application/octet-stream", upload);
    EXPECT_EQ(loaded.result_int(), 200);
    // Compared inside EXPECT_TRUE, so that a mismatch doesn't print two texts of 8 MB.
    EXPECT_TRUE(updates->loaded_from_file == upload);
    EXPECT_FALSE(updates->loaded_file);  // nothing came in memory
    auto refused = co_await post_over_http(at, "/updates/load", "application/octet-stream",
                                           std::string(8'000'000, 'x'));
    EXPECT_EQ(refused.result_int(), 400);
    EXPECT_EQ(refused.body(), "the file is not an update file (a tar archive)");
    // Covers both uploads: the accepted file was removed after its call, and the refused one left
    // no partial file behind.
    EXPECT_TRUE(fs::is_empty(dir.path / "updates"));
    (*started)->stop();
  });
}

}  // namespace
}  // namespace tavrin::api

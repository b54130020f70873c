// Sharing on real `serve` processes over loopback, with the centre stand-in as the maker's
// service: a device signs in and its page's calls pass through the node with the token added; a
// home of two members without a relay gets one from the centre and meets through it after a
// restart; and a device lends itself to a public pool through its pool node, which follows the
// rules and the device's pause and ends with its parent.
#include <gtest/gtest.h>

#include <fmt/format.h>
#include <signal.h>
#include <sodium.h>

#include <nlohmann/json.hpp>

#include <chrono>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <future>
#include <string>
#include <thread>

#include "tavrin/v1/service.hpp"

#include "tavrin/common/encoding.hpp"
#include "tavrin/common/files.hpp"
#include "tavrin/standins/centre.hpp"
#include "tavrin/standins/centre_anchor.hpp"
#include "tavrin/test_support/device_profile.hpp"
#include "tavrin/test_support/fixture_model.hpp"
#include "tavrin/test_support/plain_http.hpp"
#include "tavrin/test_support/program.hpp"
#include "tavrin/test_support/serve_cluster.hpp"
#include "tavrin/test_support/temp_folder.hpp"

namespace tavrin {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using test_support::HttpReply;
using test_support::Program;
using test_support::read_all;
using namespace std::chrono_literals;

std::string program() { return std::string(TAVRIN_BINARY_DIR) + "/node/tavrin-node/tavrin-node"; }

std::string loopback_port(bool tcp) {
  return "127.0.0.1:" + std::to_string(test_support::free_loopback_port(tcp));
}

json body_of(const HttpReply& reply) { return json::parse(reply.body, nullptr, false); }

// Polls `check` every 200 ms until it holds or `limit` passed.
bool eventually(const std::function<bool()>& check, std::chrono::milliseconds limit) {
  const auto until = std::chrono::steady_clock::now() + limit;
  for (;;) {
    if (check()) return true;
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(200ms);
  }
}

class Sharing : public ::testing::Test {
 protected:
  // The environment of every program: a home of the test's own, the centre stand-in as the
  // centre, and `more`.
  std::vector<std::string> env(std::vector<std::string> more = {}) const {
    std::vector<std::string> out{"HOME=" + (tmp_.path / "home-dir").string(), "PATH=/usr/bin:/bin",
                                 "ASAN_OPTIONS=detect_leaks=0", "TAVRIN_CENTRE=" + centre_.host(),
                                 "TAVRIN_CENTRE_CA=" + centre_.ca_file().string()};
    out.insert(out.end(), more.begin(), more.end());
    return out;
  }
  // A device that made its own cluster `name`, with its administrator at the computer.
  fs::path made(const std::string& folder, const std::string& name) {
    const fs::path data = tmp_.path / folder;
    Program create(program(), {"--data", data.string(), "create", "--name", name}, env());
    EXPECT_EQ(create.finish(90s), 0) << create.err;
    std::ofstream(data / "presence") << std::time(nullptr);
    test_support::keep_device_profile(data);
    return data;
  }
  Program serve(const fs::path& data, const std::string& api, std::vector<std::string> args = {},
                std::vector<std::string> more = {}) {
    std::vector<std::string> all{
        "--data", data.string(), "serve", "--listen", loopback_port(false), "--api", api};
    all.insert(all.end(), args.begin(), args.end());
    return Program(program(), all, env(std::move(more)));
  }
  std::size_t calls_to(std::string_view target) const {
    std::size_t n = 0;
    for (const auto& call : centre_.calls()) n += call.target == target;
    return n;
  }

  test_support::TempFolder tmp_;
  standins::CentreStandin centre_{tmp_.path / "centre", {}};
};

HttpReply get(const std::string& api, std::string_view target) {
  return test_support::http_call(api, "GET", target);
}
HttpReply post(const std::string& api, std::string_view target, std::string_view body,
               std::vector<std::pair<std::string, std::string>> headers = {}) {
  headers.emplace_back("content-type", "application/json");
  return test_support::http_call(api, "POST", target, headers, body);
}

TEST_F(Sharing, TheCentresCallsPassThroughTheNodeWithItsTokenAdded) {
  centre_.add_account("p@example");
  const fs::path home = made("home", "Home");
  const std::string api = loopback_port(true);
  Program member = serve(home, api, {}, {"TAVRIN_HOME_RELAY_SECONDS=86400"});
  ASSERT_TRUE(member.wait_for("Home — 1 members.")) << member.out << member.err;
  EXPECT_EQ(get(api, "/account/v1").body, R"({"email":null})");

  // Not signed in: the call goes without a token, and the centre's 401 reaches the page.
  EXPECT_EQ(get(api, "/account/v1/centre/projects").status, 401u);
  EXPECT_EQ(centre_.calls().back().authorization, "");
  // Paths that could name another place, and pages of another site.
  for (const char* bad : {"a//b", "a/", "a%2F..%2Fb", "a%23b", "a%5Cb"}) {
    const HttpReply r = get(api, std::string("/account/v1/centre/") + bad);
    EXPECT_EQ(r.status, 400u) << bad;
    EXPECT_EQ(r.body, R"({"error":"no such call"})") << bad;
  }
  EXPECT_EQ(post(api, "/account/v1/adopt", "{}", {{"origin", "http://example.com"}}).status, 403u);

  // The sign-in: the page learns the address, never a token.
  const HttpReply signed_in =
      post(api, "/account/v1/centre/sign-in/code", R"({"email":"p@example"})");
  ASSERT_EQ(signed_in.status, 200u) << signed_in.body;
  EXPECT_EQ(signed_in.body, R"({"email":"p@example"})");
  EXPECT_EQ(get(api, "/account/v1").body, R"({"email":"p@example"})");
  EXPECT_EQ(read_all(home / "account.json").find("access-"), std::string::npos);
  const HttpReply echoed = post(api, "/account/v1/centre/a/./b?x=1", R"({"q":1})");
  ASSERT_EQ(echoed.status, 200u) << echoed.body;
  EXPECT_EQ(body_of(echoed), (json{{"account", "p@example"},
                                   {"body", R"({"q":1})"},
                                   {"method", "POST"},
                                   {"path", "a/./b"}}));
  EXPECT_TRUE(centre_.calls().back().authorization.starts_with("Bearer access-"));

  // An access token with 29 seconds left is renewed before the call.
  centre_.set_token_life(29, 86'400);
  ASSERT_EQ(post(api, "/account/v1/centre/sign-in/app/claim", R"({"email":"p@example"})").status,
            200u);
  std::size_t renewals = calls_to("/api/v1/renew");
  EXPECT_EQ(get(api, "/account/v1/centre/x").status, 200u);
  EXPECT_EQ(calls_to("/api/v1/renew"), renewals + 1);

  // A 401 of the centre: one forced renewal and one more try.
  centre_.set_token_life(3600, 86'400);
  ASSERT_EQ(get(api, "/account/v1/centre/x").status, 200u);  // renewed once more (29 s left)
  centre_.expire_access_tokens();
  renewals = calls_to("/api/v1/renew");
  const std::size_t before = centre_.calls().size();
  EXPECT_EQ(get(api, "/account/v1/centre/x").status, 200u);
  const auto calls = centre_.calls();
  ASSERT_EQ(calls.size(), before + 3);
  EXPECT_EQ(calls[before].target, "/api/v1/x");
  EXPECT_EQ(calls[before + 1].target, "/api/v1/renew");
  EXPECT_EQ(calls[before + 2].target, "/api/v1/x");
  EXPECT_EQ(calls_to("/api/v1/renew"), renewals + 1);

  // Sign-out while the centre cannot be reached keeps the account; with the centre, it ends it.
  centre_.hang_up(true);
  const HttpReply down = post(api, "/account/v1/centre/sign-out", "{}");
  EXPECT_EQ(down.status, 502u);
  EXPECT_EQ(body_of(down)["error"],
            centre_.host() + " cannot be reached. Check the internet and try again.");
  EXPECT_EQ(get(api, "/account/v1").body, R"({"email":"p@example"})");
  centre_.hang_up(false);
  EXPECT_EQ(post(api, "/account/v1/centre/sign-out", "{}").status, 200u);
  EXPECT_EQ(get(api, "/account/v1").body, R"({"email":null})");
  EXPECT_FALSE(fs::exists(home / "account.json"));

  // A 401 on the renewal ends the sign-in.
  centre_.set_token_life(3600, 1);
  ASSERT_EQ(post(api, "/account/v1/centre/sign-in/code", R"({"email":"p@example"})").status, 200u);
  std::this_thread::sleep_for(2s);
  centre_.expire_access_tokens();
  const HttpReply stale = get(api, "/account/v1/centre/x");
  EXPECT_EQ(stale.status, 401u);
  EXPECT_EQ(stale.body, R"({"error":"Sign in first."})");
  EXPECT_FALSE(fs::exists(home / "account.json"));

  // An older "account.json" with the token texts inside holds none after the next renewal.
  centre_.set_token_life(3600, 86'400);
  json tokens = json::parse(centre_.issue_tokens("p@example"));
  tokens["accessExpires"] = 0;
  ASSERT_TRUE(write_file_atomic(home / "account.json",
                                json{{"email", "p@example"}, {"tokens", tokens}}.dump()));
  EXPECT_EQ(get(api, "/account/v1/centre/x").status, 200u);
  const std::string file = read_all(home / "account.json");
  EXPECT_EQ(file.find("access-"), std::string::npos) << file;
  EXPECT_EQ(file.find("refresh-"), std::string::npos) << file;
  EXPECT_EQ(get(api, "/account/v1").body, R"({"email":"p@example"})");
  EXPECT_EQ(post(api, "/account/v1/forget", "").status, 204u);
  EXPECT_EQ(get(api, "/account/v1").body, R"({"email":null})");
}

// Connect calls with protobuf bodies to a node's ClusterService.
HttpReply cluster_call(const std::string& api, std::string_view method, const Bytes& body) {
  return test_support::http_call(api, "POST", fmt::format("/tavrin.v1.ClusterService/{}", method),
                                 {{"content-type", "application/proto"}},
                                 std::string(body.begin(), body.end()));
}

// The budget a node keeps in its folder; none while it has none that reads.
std::optional<v1::Budget> budget_in(const fs::path& data) {
  auto bytes = read_file(data / "budget.pb", 1 << 20);
  if (!bytes) return std::nullopt;
  auto budget = v1::Budget::decode(*bytes);
  if (!budget) return std::nullopt;
  return std::move(*budget);
}

// The pool node processes of a giver: its children that run the node's program.
std::vector<pid_t> pool_nodes(pid_t giver) {
  return test_support::children_named(giver, "tavrin-node");
}

TEST_F(Sharing, ADeviceLendsItselfToAPublicPoolThroughItsPoolNode) {
  // The public pool's anchor, as the maker's service set it up.
  const fs::path org = made("org", "Org");
  const std::string org_api = loopback_port(true);
  Program anchor = serve(org, org_api, {"--anchor"});
  ASSERT_TRUE(anchor.wait_until(
      [&] {
        return anchor.err.find("tavrin: this computer is the cluster's anchor\n") !=
               std::string::npos;
      },
      90s))
      << anchor.out << anchor.err;
  ASSERT_EQ(standins::CentreAnchorCalls(org_api, "").token(std::string(64, 'a')).status, 403u);
  ASSERT_TRUE(anchor.wait_until([&] { return fs::exists(org / "anchor.secret"); }, 30s));
  const standins::CentreAnchorCalls centre_calls(org_api, read_all(org / "anchor.secret"));

  // The giver's device, a member of its own home, with its pool node's addresses.
  const fs::path home = made("giver", "Home");
  test_support::keep_device_profile(home / "pool");
  const std::string api = loopback_port(true);
  const std::string pool_api = loopback_port(true);
  const std::vector<std::string> pool_env{"TAVRIN_GIVER_API=" + pool_api,
                                          "TAVRIN_GIVER_LISTEN=" + loopback_port(false)};
  auto giver = std::make_unique<Program>(serve(home, api, {}, pool_env));
  ASSERT_TRUE(giver->wait_for("Home — 1 members.")) << giver->out << giver->err;
  EXPECT_EQ(body_of(get(api, "/giver/v1"))["running"], false);

  // Start: a pool node answers on its address, with a key of its own.
  const HttpReply started = post(api, "/giver/v1/start", R"({"cluster":"auto"})");
  ASSERT_EQ(started.status, 200u) << started.body << giver->err;
  const json start = body_of(started);
  EXPECT_EQ(start["joined"], false);
  EXPECT_EQ(start["platform"], "linux");
  const std::string key = start["key"].get<std::string>();
  ASSERT_EQ(key.size(), 64u);
  EXPECT_EQ(cluster_call(pool_api, "GetCluster", {}).status, 200u);
  EXPECT_EQ(pool_nodes(giver->pid()).size(), 1u);
  // A start while it runs answers at once with the same pool node.
  EXPECT_EQ(body_of(post(api, "/giver/v1/start", ""))["key"], key);

  // The centre's answer for the pool node's key, passed on by the page: the anchor lists it.
  const HttpReply token = centre_calls.token(key, "giver@example");
  ASSERT_EQ(token.status, 200u) << token.body;
  json answer = body_of(token);
  answer["name"] = "Org";
  answer["of"] = {{"kind", "public"}, {"model", "tiny"}};
  const HttpReply joined = post(api, "/giver/v1/join", answer.dump());
  ASSERT_EQ(joined.status, 200u) << joined.body << read_all(home / "pool" / "giver.log");
  EXPECT_EQ(body_of(joined)["cluster"]["id"], answer["cluster"]);
  EXPECT_EQ(body_of(joined)["cluster"]["kind"], "public");
  EXPECT_TRUE(eventually(
      [&] {
        Program members(program(), {"--data", org.string(), "members", "--api", org_api}, env());
        members.finish(60s);
        return members.out.find(key.substr(0, 10)) != std::string::npos;
      },
      60s))
      << anchor.err;
  EXPECT_TRUE(eventually([&] { return body_of(get(api, "/giver/v1"))["joined"] == true; }, 30s));

  // The rules, and this device's pause, reach the pool node within its push's 10 seconds.
  ASSERT_EQ(post(api, "/giver/v1/rules", R"({"memoryGb":3,"hours":{"from":"19:00","to":"08:00"}})")
                .status,
            200u);
  EXPECT_TRUE(eventually(
      [&] {
        auto b = budget_in(home / "pool");
        return b && b->memory_bytes == 3'000'000'000 && b->hours.size() == 1 &&
               b->hours[0].start_minute == 1140 && b->hours[0].end_minute == 480 && !b->paused;
      },
      30s));
  v1::SetBudgetRequest pause;
  pause.budget.emplace().paused = true;
  ASSERT_EQ(cluster_call(api, "SetBudget", pause.encode_to_bytes()).status, 200u);
  EXPECT_TRUE(eventually(
      [&] {
        auto b = budget_in(home / "pool");
        return b && b->paused;
      },
      30s));
  EXPECT_EQ(body_of(get(api, "/giver/v1"))["homePaused"], true);

  // Stop ends the pool node; two starts at once give one.
  EXPECT_EQ(post(api, "/giver/v1/stop", "").status, 204u);
  EXPECT_TRUE(pool_nodes(giver->pid()).empty());
  EXPECT_EQ(cluster_call(pool_api, "GetCluster", {}).status, 0u);
  EXPECT_EQ(body_of(get(api, "/giver/v1"))["on"], false);
  auto first = std::async(std::launch::async, [&] { return post(api, "/giver/v1/start", ""); });
  auto second = std::async(std::launch::async, [&] { return post(api, "/giver/v1/start", ""); });
  const HttpReply one = first.get(), two = second.get();
  EXPECT_EQ(one.status, 200u) << one.body;
  EXPECT_EQ(two.status, 200u) << two.body;
  EXPECT_EQ(body_of(one)["key"], key);
  EXPECT_EQ(pool_nodes(giver->pid()).size(), 1u);

  // A restart with sharing on brings the pool node back.
  giver->signal(SIGTERM);
  EXPECT_EQ(giver->finish(60s), 0) << giver->err;
  EXPECT_TRUE(
      eventually([&] { return cluster_call(pool_api, "GetCluster", {}).status == 0; }, 30s));
  giver = std::make_unique<Program>(serve(home, api, {}, pool_env));
  ASSERT_TRUE(giver->wait_for("Home — 1 members.")) << giver->out << giver->err;
  EXPECT_TRUE(eventually([&] { return body_of(get(api, "/giver/v1"))["running"] == true; }, 60s));
  EXPECT_EQ(body_of(get(api, "/giver/v1"))["key"], key);

  // SIGKILL of the parent: the pool node ends with it.
  const auto pools = pool_nodes(giver->pid());
  ASSERT_EQ(pools.size(), 1u);
  giver->signal(SIGKILL);
  giver->finish(30s);
  EXPECT_TRUE(eventually([&] { return !test_support::process_runs(pools[0]); }, 30s));
  EXPECT_EQ(cluster_call(pool_api, "GetCluster", {}).status, 0u);
}

TEST_F(Sharing, AHomeWithoutARelayGetsOneFromTheCentreAndMeetsThroughIt) {
  Program relay(std::string(TAVRIN_BINARY_DIR) + "/tests/standins/relay/tavrin-relay-standin",
                {"--listen", "127.0.0.1:0"}, env());
  ASSERT_TRUE(relay.wait_for("listening ")) << relay.err;
  const std::string relay_address =
      "https://127.0.0.1:" + test_support::line_after(relay.out, "listening ");
  centre_.set_relay(" " + relay_address + " ");
  centre_.add_account("admin@example");

  test_support::ServeCluster cluster(
      {program(), tmp_.path / "cluster", env({"TAVRIN_HOME_RELAY_SECONDS=2"}), {"a", "b"}});
  ASSERT_TRUE(cluster.make("Home"));
  auto& admin = cluster.members[0];
  auto& other = cluster.members[1];
  // The administrator is at the computer: its changes need no key.
  std::ofstream(admin.data / "presence") << std::time(nullptr);
  ASSERT_TRUE(cluster.serve_all()) << cluster.tails();
  const std::string admin_api = "127.0.0.1:" + std::to_string(admin.api);
  // Not signed in: the attempts never call the centre.
  std::this_thread::sleep_for(5s);
  EXPECT_EQ(centre_.calls().size(), 0u);

  // The administrator's device signs in: the cluster's relay is the centre's.
  const json kept{{"email", "admin@example"},
                  {"tokens", json::parse(centre_.issue_tokens("admin@example"))}};
  ASSERT_EQ(post(admin_api, "/account/v1/adopt", kept.dump()).body, R"({"email":"admin@example"})");
  EXPECT_TRUE(eventually(
      [&] {
        auto snapshot = cluster.cluster_of(other);
        // The view writes the address back in its own form, with the path "/".
        return snapshot && snapshot->relays == std::vector<std::string>{relay_address + "/"};
      },
      90s))
      << cluster.tails() << [&] {
           std::string seen;
           for (const auto* m : {&admin, &other})
             if (auto snapshot = cluster.cluster_of(*m))
               for (const auto& r : snapshot->relays) seen += m->name + ": " + r + "\n";
             else
               seen += m->name + ": no snapshot\n";
           return seen;
         }();
  EXPECT_TRUE(admin.serve->wait_until(
      [&] {
        return admin.serve->err.find(
                   "tavrin: this home meets through Tavrin's relay from its devices' next "
                   "start\n") != std::string::npos;
      },
      30s));
  const std::size_t relay_calls = calls_to("/api/v1/relay");
  EXPECT_EQ(relay_calls, 1u);

  // After a restart both members register with the relay; a cluster with a relay never asks the
  // centre again.
  cluster.stop_all();
  for (auto& m : cluster.members) ASSERT_TRUE(cluster.serve(m)) << cluster.tails();
  for (const auto* m : {&admin, &other}) {
    const std::string id = cluster.node_id(*m);
    ASSERT_FALSE(id.empty());
    EXPECT_TRUE(relay.wait_until(
        [&] { return relay.out.find("registered " + id) != std::string::npos; }, 90s))
        << relay.out << cluster.tails();
  }
  std::this_thread::sleep_for(6s);
  EXPECT_EQ(calls_to("/api/v1/relay"), relay_calls);
}

TEST_F(Sharing, TheUsageBookCountsTheRequestsByKeyHashAndModel) {
  const fs::path home = made("usage", "Home");
  const std::string api = loopback_port(true);
  Program member = serve(home, api, {}, {"TAVRIN_HOME_RELAY_SECONDS=86400"});
  ASSERT_TRUE(member.wait_for("Home — 1 members.")) << member.out << member.err;
  // The member makes a key once its log has applied its own admission.
  v1::CreateKeyRequest create;
  create.name = "scripts";
  HttpReply made_key;
  EXPECT_TRUE(eventually(
      [&] {
        made_key = cluster_call(api, "CreateKey", create.encode_to_bytes());
        return made_key.status == 200;
      },
      60s));
  ASSERT_EQ(made_key.status, 200u) << made_key.body;
  auto created = v1::CreateKeyResponse::decode(as_bytes(made_key.body));
  ASSERT_TRUE(created);
  const std::string key = created->key;
  std::array<std::uint8_t, crypto_hash_sha256_BYTES> digest{};
  crypto_hash_sha256(digest.data(), reinterpret_cast<const unsigned char*>(key.data()), key.size());
  const std::string hash = to_hex(digest);

  // A request with the key and one without; the second fails (no model runs).
  const std::vector<std::pair<std::string, std::string>> with_key{
      {"authorization", "Bearer " + key}};
  EXPECT_EQ(test_support::http_call(api, "GET", "/v1/models", with_key).status, 200u);
  EXPECT_GE(post(api, "/v1/chat/completions", R"({"model":"none","messages":[]})").status, 400u);
  // The list of recent requests names the key, never its text or hash.
  const std::string recent = get(api, "/requests/recent").body;
  EXPECT_NE(recent.find("scripts"), std::string::npos) << recent;
  EXPECT_EQ(recent.find(key), std::string::npos);
  EXPECT_EQ(recent.find(hash), std::string::npos);

  // The book's pass, a minute after the start, folds them in.
  ASSERT_TRUE(eventually([&] { return fs::exists(home / "usage" / "usage-days.json"); }, 180s));
  const std::string book = read_all(home / "usage" / "usage-days.json");
  EXPECT_EQ(book.find(key), std::string::npos) << book;
  const json usage = body_of(get(api, "/usage/v1?days=2"));
  ASSERT_EQ(usage["days"].size(), 2u) << usage.dump();
  EXPECT_EQ(usage["days"][1]["tally"]["requests"], 2) << usage.dump();
  EXPECT_EQ(usage["days"][1]["tally"]["errors"], 1) << usage.dump();
  // Equal token sums keep the names' byte order: the request without a key first.
  const json one_failed{{"errors", 1}, {"requests", 1}, {"tokensIn", 0}, {"tokensOut", 0}};
  const json one{{"errors", 0}, {"requests", 1}, {"tokensIn", 0}, {"tokensOut", 0}};
  EXPECT_EQ(usage["keys"], (json::array({json{{"name", ""}, {"tally", one_failed}},
                                         json{{"name", hash}, {"tally", one}}})))
      << usage.dump();
  const HttpReply csv = get(api, "/usage/v1/export?days=1");
  EXPECT_EQ(csv.content_type, "text/csv; charset=utf-8");
  const std::string today = usage["days"][1]["day"].get<std::string>();
  EXPECT_EQ(csv.body, fmt::format("day,key,model,requests,errors,tokens_in,tokens_out\n"
                                  "{0},\"\",\"\",1,1,0,0\n{0},\"{1}\",\"\",1,0,0,0\n",
                                  today, hash));
  // Another site's page sees nothing.
  EXPECT_EQ(
      test_support::http_call(api, "GET", "/usage/v1", {{"origin", "http://example.com"}}).status,
      403u);
}

TEST_F(Sharing, APoolNodeThatRunsAModelEndsWithItsParentAndLeavesNoneOfItsEngines) {
  const fs::path home = made("lender", "Home");
  // The pool node's folder holds a cluster of its own with a model in its store, so that the pool
  // node runs engines of its own.
  const fs::path pool = home / "pool";
  {
    Program create(program(), {"--data", pool.string(), "create", "--name", "Pool"}, env());
    ASSERT_EQ(create.finish(90s), 0) << create.err;
  }
  std::ofstream(pool / "presence") << std::time(nullptr);
  test_support::keep_device_profile(pool);
  const test_support::FixtureModel fixture(4, 7);
  {
    Program add(program(), {"--data", pool.string(), "model", "add", fixture.model.string()},
                env());
    ASSERT_EQ(add.finish(120s), 0) << add.out << add.err;
  }
  const std::string api = loopback_port(true);
  const std::string pool_api = loopback_port(true);
  Program giver =
      serve(home, api, {},
            {"TAVRIN_GIVER_API=" + pool_api, "TAVRIN_GIVER_LISTEN=" + loopback_port(false)});
  ASSERT_TRUE(giver.wait_for("Home — 1 members.")) << giver.out << giver.err;
  const HttpReply started = post(api, "/giver/v1/start", "");
  ASSERT_EQ(started.status, 200u) << started.body;
  EXPECT_EQ(body_of(started)["joined"], true);

  // The model runs on the pool node, and a question is answered.
  v1::RunModelRequest run;
  run.model = "model";
  HttpReply ran;
  EXPECT_TRUE(eventually(
      [&] {
        ran = cluster_call(pool_api, "RunModel", run.encode_to_bytes());
        return ran.status == 200;
      },
      120s))
      << ran.body;
  HttpReply answer;
  EXPECT_TRUE(eventually(
      [&] {
        answer = post(pool_api, "/v1/chat/completions",
                      R"({"messages":[{"role":"user","content":"Say hello."}],"max_tokens":8})");
        return answer.status == 200;
      },
      300s))
      << answer.body << read_all(pool / "giver.log");
  const auto pools = pool_nodes(giver.pid());
  ASSERT_EQ(pools.size(), 1u);
  const auto engines = test_support::children_named(pools[0], "tavrin-engine");
  ASSERT_FALSE(engines.empty()) << read_all(pool / "giver.log");

  // SIGKILL of the parent: the pool node ends, and its engines with it.
  giver.signal(SIGKILL);
  giver.finish(30s);
  EXPECT_TRUE(eventually([&] { return !test_support::process_runs(pools[0]); }, 30s));
  for (pid_t engine : engines)
    EXPECT_TRUE(eventually([&] { return !test_support::process_runs(engine); }, 30s)) << engine;
}

}  // namespace
}  // namespace tavrin

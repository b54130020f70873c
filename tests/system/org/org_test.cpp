// An organization's services on a running `serve` over loopback. One computer makes a cluster and
// serves it as the anchor of a public cluster; the key-app stand-in enrols its key, a change that
// needs the key waits and is approved, and approvals that do not hold are refused; the centre
// stand-in calls the anchor's routes with the anchor's secret and hands the token it gets to a
// giver's device, which joins.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>

#include "tavrin/v1/service.hpp"

#include "tavrin/common/encoding.hpp"
#include "tavrin/common/files.hpp"
#include "tavrin/common/time.hpp"
#include "tavrin/network/identity.hpp"
#include "tavrin/standins/centre_anchor.hpp"
#include "tavrin/standins/keyapp.hpp"
#include "tavrin/test_support/device_profile.hpp"
#include "tavrin/test_support/plain_http.hpp"
#include "tavrin/test_support/program.hpp"
#include "tavrin/test_support/temp_folder.hpp"

namespace tavrin {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using standins::KeyAppStandin;
using test_support::HttpReply;
using test_support::Program;
using namespace std::chrono_literals;

constexpr std::string_view kWaiting =
    "waiting for an Tavrin Key: open Tavrin Key on an administrator's computer and approve it";

using test_support::read_all;

std::string program() { return std::string(TAVRIN_BINARY_DIR) + "/node/tavrin-node/tavrin-node"; }

std::vector<std::string> environment(const fs::path& tmp) {
  return {"HOME=" + (tmp / "home-dir").string(), "PATH=/usr/bin:/bin",
          "ASAN_OPTIONS=detect_leaks=0"};
}

std::string loopback_port(bool tcp) {
  return "127.0.0.1:" + std::to_string(test_support::free_loopback_port(tcp));
}

json body_of(const HttpReply& reply) { return json::parse(reply.body, nullptr, false); }

// One computer that made the cluster "Org" and serves it as its anchor, for the whole suite.
class Organization : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    tmp_ = new test_support::TempFolder();
    api_ = loopback_port(true);
    Program create(program(), {"--data", home().string(), "create", "--name", "Org"},
                   environment(tmp_->path));
    ASSERT_EQ(create.finish(90s), 0) << create.err;
    // The administrator is at the computer: changes that need no key go at once.
    std::ofstream(home() / "presence") << std::time(nullptr);
    test_support::keep_device_profile(home());
    serve_ = new Program(program(),
                         {"--data", home().string(), "serve", "--anchor", "--listen",
                          loopback_port(false), "--api", api_},
                         environment(tmp_->path));
    ASSERT_TRUE(serve_->wait_for("Org — 1 members.")) << serve_->out << serve_->err;
    ASSERT_TRUE(serve_->wait_until(
        [] {
          return serve_->err.find("tavrin: this computer is the cluster's anchor\n") !=
                 std::string::npos;
        },
        60s))
        << serve_->err;
  }
  static void TearDownTestSuite() {
    delete serve_;
    serve_ = nullptr;
    delete tmp_;
    tmp_ = nullptr;
  }
  static fs::path home() { return tmp_->path / "home"; }

  // The waiting items of the key app's state, once `count` of them wait.
  static json waiting(const KeyAppStandin& app, std::size_t count) {
    json items;
    for (int i = 0; i < 100; ++i) {
      items = body_of(app.state()).value("waiting", json::array());
      if (items.size() >= count) break;
      std::this_thread::sleep_for(50ms);
    }
    return items;
  }
  // Whether the key app's state lists `key` among the enrolled keys, within a few seconds.
  static bool enrolled(const KeyAppStandin& app, const std::string& key) {
    for (int i = 0; i < 100; ++i) {
      for (const auto& k : body_of(app.state()).value("keys", json::array()))
        if (k.value("key", "") == key) return true;
      std::this_thread::sleep_for(50ms);
    }
    return false;
  }

  static test_support::TempFolder* tmp_;
  static Program* serve_;
  static std::string api_;
};

test_support::TempFolder* Organization::tmp_ = nullptr;
Program* Organization::serve_ = nullptr;
std::string Organization::api_;

TEST_F(Organization, AChangeThatNeedsAKeyWaitsUntilTheKeyAppApprovesIt) {
  const KeyAppStandin first(api_), second(api_);

  // Only the key app: a page, or a caller without the header, is refused.
  for (const auto& headers : std::vector<std::vector<std::pair<std::string, std::string>>>{
           {{"x-tavrin-key", "1"}, {"origin", "http://127.0.0.1"}}, {{"x-tavrin-key", "2"}}, {}}) {
    const HttpReply refused = first.call("GET", "/key/v1/state", {}, headers);
    EXPECT_EQ(refused.status, 403u);
    EXPECT_EQ(refused.body, R"({"error":"only Tavrin Key calls this"})");
  }

  // The state of a cluster with no key yet.
  const HttpReply state = first.state();
  ASSERT_EQ(state.status, 200u) << state.body;
  EXPECT_EQ(state.content_type, "application/json");
  const json s = body_of(state);
  EXPECT_EQ(s["admin"], true);
  EXPECT_EQ(s["name"], "Org");
  EXPECT_EQ(s["cluster"].get<std::string>().size(), 64u);
  EXPECT_EQ(s["keys"], json::array());
  EXPECT_EQ(s["waiting"], json::array());

  // Bodies that do not read, and a question the key app may not ask.
  const HttpReply no_name = first.call("POST", "/key/v1/enroll", R"({"key":"ab"})");
  EXPECT_EQ(no_name.status, 400u);
  EXPECT_EQ(no_name.body, R"({"error":"the request: missing field `name` at line 1 column 12"})");
  const HttpReply capital = first.ask({{"what", "Methods"}});
  EXPECT_EQ(capital.status, 400u);
  EXPECT_EQ(capital.body, R"({"error":"ask for methods or remove"})");

  // The first key goes in at once: no key app is enrolled yet. Its hex is kept in lower case and
  // its name without the spaces around it.
  std::string upper = first.public_key();
  for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  const HttpReply enrolled_first =
      first.call("POST", "/key/v1/enroll", json{{"key", upper}, {"name", "  Ann  "}}.dump());
  EXPECT_EQ(enrolled_first.status, 200u) << enrolled_first.body;
  EXPECT_EQ(enrolled_first.body, R"({"ok":true})");
  ASSERT_TRUE(enrolled(first, first.public_key()));
  EXPECT_EQ(body_of(first.state())["keys"][0]["name"], "Ann");

  // The second key needs the first's approval: it waits.
  const HttpReply waits = second.enroll("Bob");
  EXPECT_EQ(waits.status, 202u);
  EXPECT_EQ(body_of(waits), (json{{"message", kWaiting}, {"waiting", true}}));
  EXPECT_EQ(second.enroll("Bob").status, 202u);  // the same change waits once
  const json items = waiting(first, 1);
  ASSERT_EQ(items.size(), 1u) << items.dump();
  const json item = items[0];
  const std::int64_t now = now_unix_ms();
  EXPECT_NEAR(static_cast<double>(item["untilMs"].get<std::int64_t>()),
              static_cast<double>(now + 540'000), 10'000);
  EXPECT_EQ(item["id"].get<std::string>().size(), 16u);

  // Approvals that do not hold: by a key that is not enrolled, too late, too far ahead, not base64.
  const std::string does_not_hold =
      R"({"error":"this approval does not hold: not an enrolled key, too late, or other words"})";
  for (const HttpReply& refused : {second.approve(item), first.approve_until(item, now - 1000),
                                   first.approve_until(item, now_unix_ms() + 600'001 + 5'000)}) {
    EXPECT_EQ(refused.status, 403u);
    EXPECT_EQ(refused.body, does_not_hold);
  }
  const HttpReply garbled = first.call("POST", "/key/v1/approve",
                                       json{{"id", item["id"]},
                                            {"key", first.public_key()},
                                            {"untilMs", item["untilMs"]},
                                            {"signature", "%%"}}
                                           .dump());
  EXPECT_EQ(garbled.status, 400u);
  EXPECT_EQ(garbled.body, R"({"error":"the signature is not base64"})");
  const HttpReply no_until = first.call("POST", "/key/v1/approve",
                                        json{{"id", "x"}, {"key", "k"}, {"signature", "s"}}.dump());
  EXPECT_EQ(no_until.status, 400u);
  EXPECT_TRUE(body_of(no_until)["error"].get<std::string>().starts_with(
      "the request: missing field `untilMs`"));
  EXPECT_EQ(body_of(first.state())["keys"].size(), 1u);  // nothing was applied

  // The enrolled key approves: the change is applied, and the entry is gone.
  const HttpReply approved = first.approve(item);
  ASSERT_EQ(approved.status, 200u) << approved.body;
  EXPECT_EQ(body_of(approved)["ok"], true);
  EXPECT_FALSE(body_of(approved)["what"].get<std::string>().empty());
  EXPECT_TRUE(enrolled(first, second.public_key()));
  EXPECT_EQ(body_of(first.state())["waiting"], json::array());
  const HttpReply again = first.refuse(item["id"].get<std::string>());
  EXPECT_EQ(again.status, 404u);
  EXPECT_EQ(again.body, R"({"error":"that change waits no more"})");
  const HttpReply late = first.approve(item);
  EXPECT_EQ(late.status, 404u);
  EXPECT_EQ(late.body, R"({"error":"that change waits no more: ask for it again"})");

  // A waiting change that is refused goes without being applied.
  const HttpReply methods = second.ask({{"what", "methods"}, {"phone", true}});
  EXPECT_EQ(methods.status, 202u) << methods.body;
  const json more = waiting(first, 1);
  ASSERT_EQ(more.size(), 1u);
  EXPECT_EQ(first.refuse(more[0]["id"].get<std::string>()).body, R"({"ok":true})");
  EXPECT_EQ(body_of(first.state())["methods"]["phone"], false);

  // A computer shows no phone view of its own.
  const HttpReply view = first.call("GET", "/phone/v1/view", {});
  EXPECT_EQ(view.status, 404u);
  EXPECT_EQ(view.body, R"({"error":"no computer has shown the organization to this phone yet"})");
}

TEST_F(Organization, TheCentreGetsAGiversTokenFromTheAnchorAndTheGiverJoins) {
  // The anchor makes its secret at the first call, or once the agreed state it follows names it
  // the anchor (which can come a moment after it said so); the centre learns it from the anchor's
  // folder, as it does in some way of its own.
  const HttpReply first = standins::CentreAnchorCalls(api_, "").token(std::string(64, 'a'));
  EXPECT_EQ(first.status, 403u);
  ASSERT_TRUE(serve_->wait_until([] { return fs::exists(home() / "anchor.secret"); }, 30s))
      << serve_->err;
  const std::string secret = read_all(home() / "anchor.secret");
  ASSERT_EQ(secret.size(), 64u) << secret;
  const standins::CentreAnchorCalls centre(api_, secret);

  // Only the centre with the whole secret, and never from a page.
  for (const auto& wrong : {standins::CentreAnchorCalls(api_, secret + "0"),
                            standins::CentreAnchorCalls(api_, secret.substr(1)),
                            standins::CentreAnchorCalls(api_, secret.substr(0, 63) + "g")}) {
    const HttpReply refused = wrong.token(std::string(64, 'a'));
    EXPECT_EQ(refused.status, 403u);
    EXPECT_EQ(refused.body, R"({"error":"only the centre calls a public cluster's anchor"})");
  }
  EXPECT_EQ(centre.post("/anchor/v1/token", "{}", {{"origin", "http://127.0.0.1"}}).status, 403u);

  // Bodies that the routes refuse.
  struct Refused {
    std::string path, body, error;
  };
  for (const Refused& r : std::vector<Refused>{
           {"/anchor/v1/token", R"({"owner":"x"})", "the request names the giver's device"},
           {"/anchor/v1/token", R"({"device":"abc"})", "a device is named by its key, in hex"},
           {"/anchor/v1/standing", R"({"device":"abc"})",
            "the request names the device and its standing"},
           {"/anchor/v1/model", R"({"quant":"Q4_K_M"})", "the request names no model"},
           {"/anchor/v1/model", R"({"model":"m","repo":"../etc","file":"m.gguf"})",
            "a model is a repository and one GGUF file of it"},
           {"/anchor/v1/ask", R"({"messages":[{"role":"user","content":"hi"}],"maxTokens":0})",
            "a question has messages and the most tokens of its answer"},
       }) {
    SCOPED_TRACE(r.path + " " + r.body);
    const HttpReply reply = centre.post(r.path, r.body);
    EXPECT_EQ(reply.status, 400u);
    EXPECT_EQ(body_of(reply), (json{{"error", r.error}}));
  }

  // No model runs yet: a question streams the one line of its failure and ends.
  const HttpReply asked =
      centre.ask({{"messages", {{{"role", "user"}, {"content", "hi"}}}}, {"maxTokens", 8}});
  EXPECT_EQ(asked.status, 200u);
  EXPECT_EQ(asked.content_type, "application/x-ndjson");
  ASSERT_TRUE(asked.body.ends_with("\n")) << asked.body;
  EXPECT_EQ(std::count(asked.body.begin(), asked.body.end(), '\n'), 1) << asked.body;
  const json line = body_of(HttpReply{200, {}, asked.body});
  EXPECT_EQ(line.size(), 1u);
  EXPECT_TRUE(line.contains("error")) << asked.body;

  // The centre's choice of model is kept for the anchor task; a catalogue model named with "@".
  const HttpReply chosen = centre.choose_model({{"model", "no-such-model@Q8_0"}});
  EXPECT_EQ(chosen.status, 400u);
  const HttpReply hub = centre.choose_model(
      {{"model", "tiny"}, {"repo", "owner/tiny"}, {"file", "Tiny.GGUF"}, {"hash", "ff"}});
  ASSERT_EQ(hub.status, 200u) << hub.body;
  EXPECT_EQ(hub.body, R"({"here":false,"model":"tiny"})");
  EXPECT_EQ(
      json::parse(read_all(home() / "anchor.model")),
      json::parse(
          R"({"model":"tiny","quant":"","repo":"owner/tiny","file":"Tiny.GGUF","hash":null})"));

  // The same choice again keeps the hash that the anchor task wrote after its fetch.
  const std::string fetched =
      R"({"model":"tiny","quant":"","repo":"owner/tiny","file":"Tiny.GGUF","hash":"ab12"})";
  ASSERT_TRUE(write_file_atomic(home() / "anchor.model", fetched));
  EXPECT_EQ(
      centre.choose_model({{"model", "tiny"}, {"repo", "owner/tiny"}, {"file", "Tiny.GGUF"}}).body,
      R"({"here":true,"model":"tiny"})");
  EXPECT_EQ(read_all(home() / "anchor.model"), fetched);
  EXPECT_EQ(
      centre.choose_model({{"model", "tiny"}, {"repo", "owner/tiny"}, {"file", "tiny.gguf"}}).body,
      R"({"here":false,"model":"tiny"})");

  // A giver's device, known to the centre by its key.
  const fs::path giver = tmp_->path / "giver";
  const auto key = network::NodeKey::generate();
  ASSERT_TRUE(write_file_atomic(giver / "node.key", key.seed(), kOwnerOnly));
  const std::string device = key.id().text();
  EXPECT_EQ(centre.standing(device, "out").status, 400u);  // "out" needs the token's revocation ids

  const HttpReply token = centre.token(device, "giver@example");
  ASSERT_EQ(token.status, 200u) << token.body;
  const json t = body_of(token);
  for (const char* k :
       {"addrs", "anchor", "cluster", "probationUntil", "relays", "revocation", "token"})
    EXPECT_TRUE(t.contains(k)) << k;
  EXPECT_NEAR(static_cast<double>(t["probationUntil"].get<std::int64_t>()),
              static_cast<double>(now_unix_ms() + 86'400'000), 60'000);
  EXPECT_FALSE(t["revocation"].empty());
  EXPECT_EQ(json::parse(read_all(home() / "owners.json")), (json{{device, "giver@example"}}));
  EXPECT_EQ(centre.standing(device, "probation").body, R"({"ok":true})");

  // The giver's device, serving with no cluster yet, joins with what the centre passes on.
  const std::string giver_api = loopback_port(true);
  test_support::keep_device_profile(giver);
  Program giving(
      program(),
      {"--data", giver.string(), "serve", "--listen", loopback_port(false), "--api", giver_api},
      environment(tmp_->path));
  ASSERT_TRUE(giving.wait_for("belongs to no cluster yet")) << giving.out << giving.err;
  v1::JoinPoolRequest join;
  join.cluster = *from_hex(t["cluster"].get<std::string>());
  join.name = "Org";
  join.token = *from_base64(t["token"].get<std::string>());
  join.anchor = *from_hex(t["anchor"].get<std::string>());
  for (const auto& r : t["relays"]) join.relays.push_back(r.get<std::string>());
  for (const auto& a : t["addrs"]) join.addrs.push_back(a.get<std::string>());
  const Bytes message = join.encode_to_bytes();
  const HttpReply joined = test_support::http_call(
      giver_api, "POST", "/tavrin.v1.ClusterService/JoinPool",
      {{"content-type", "application/proto"}}, std::string(message.begin(), message.end()));
  ASSERT_EQ(joined.status, 200u) << joined.body;
  EXPECT_TRUE(giving.wait_for("Org — ")) << giving.out << giving.err;
  // The giver is a member of the anchored cluster now: its service says so.
  Program listing(program(), {"--data", giver.string(), "members", "--api", giver_api},
                  environment(tmp_->path));
  listing.finish(60s);
  EXPECT_TRUE(listing.out.starts_with("Org \u2014 cluster " +
                                      t["cluster"].get<std::string>().substr(0, 16)))
      << listing.out << listing.err;

  // The anchor let the device in when it came with its token: the anchor's members show it within
  // seconds, and the token waits no more.
  std::string anchors_view;
  const auto until = std::chrono::steady_clock::now() + 30s;
  while (std::chrono::steady_clock::now() < until) {
    Program anchors(program(), {"--data", home().string(), "members", "--api", api_},
                    environment(tmp_->path));
    anchors.finish(60s);
    anchors_view = anchors.out;
    if (anchors_view.find(device.substr(0, 10)) != std::string::npos) break;
    std::this_thread::sleep_for(1s);
  }
  EXPECT_NE(anchors_view.find(device.substr(0, 10)), std::string::npos)
      << anchors_view << serve_->err;
  EXPECT_TRUE(giving.wait_until(
      [] {
        return !fs::exists(home() / "givers.json") || read_all(home() / "givers.json") == "{}";
      },
      30s))
      << read_all(home() / "givers.json");
}

}  // namespace
}  // namespace tavrin

// The "/host/v1" and "/watch/v1" routes of a running `serve`, called over loopback as the device's
// own page calls them: the overview, a port this test opened, the node's services and log, the
// refusal to stop a process that is not the node's own, and an alert rule that the test crosses
// with requests of its own and then brings back under its limit.
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/http/verb.hpp>
#include <nlohmann/json.hpp>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
// getpid, read and write straight from the system: the test looks at its own process and pipes.
#include <unistd.h>

#include "tavrin/test_support/device_profile.hpp"
#include "tavrin/test_support/plain_http.hpp"
#include "tavrin/test_support/program.hpp"
#include "tavrin/test_support/temp_folder.hpp"

namespace tavrin {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
namespace http = boost::beast::http;
using namespace std::chrono_literals;
using test_support::Program;

struct Answer {
  unsigned status = 0;
  std::string body;
  nlohmann::json json() const { return nlohmann::json::parse(body); }
};

struct Headers {
  std::string host;  // empty: "127.0.0.1:<port>"
  std::string origin;
};

// One request on a new loopback connection.
Answer ask(unsigned short port, http::verb method, const std::string& target,
           const std::string& body = {}, const Headers& headers = {}) {
  std::vector<std::pair<std::string, std::string>> fields;
  if (!headers.host.empty()) fields.emplace_back("Host", headers.host);
  if (!headers.origin.empty()) fields.emplace_back("Origin", headers.origin);
  if (!body.empty()) fields.emplace_back("Content-Type", "application/json");
  auto reply = test_support::http_call("127.0.0.1:" + std::to_string(port),
                                       std::string(http::to_string(method)), target, fields, body);
  return {reply.status, std::move(reply.body)};
}

bool wait_until(const std::function<bool()>& done, std::chrono::seconds limit) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < until) {
    if (done()) return true;
    std::this_thread::sleep_for(500ms);
  }
  return done();
}

class HostOnServe : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    tmp_ = new test_support::TempFolder();
    api_port_ = test_support::free_loopback_port(true);
    const std::string program = std::string(TAVRIN_BINARY_DIR) + "/node/tavrin-node/tavrin-node";
    const std::string data = (tmp_->path / "home").string();
    std::ofstream(tmp_->path / "agent.log") << "agent started\r\n";
    // A model file where a Linux user keeps downloads, and one in a folder named like a Windows
    // drive root in the folder serve starts in: only the first is a place to look.
    for (const fs::path& model : {tmp_->path / "home-dir" / "Downloads" / "found.gguf",
                                  tmp_->path / "D:\\" / "drive.gguf"}) {
      fs::create_directories(model.parent_path());
      std::ofstream(model).close();
      fs::resize_file(model, 52'428'800);  // sparse: 50 MiB that take no room
    }
    const fs::path started_in = fs::current_path();
    fs::current_path(tmp_->path);
    env_ = {"HOME=" + (tmp_->path / "home-dir").string(), "PATH=/usr/bin:/bin",
            "ASAN_OPTIONS=detect_leaks=0", "TAVRIN_LOG=" + (tmp_->path / "agent.log").string()};
    Program create(program, {"--data", data, "create", "--name", "Host test"}, env_);
    ASSERT_EQ(create.finish(90s), 0) << create.err;
    test_support::keep_device_profile(data);
    serve_ = new Program(program,
                         {"--data", data, "serve", "--listen",
                          "127.0.0.1:" + std::to_string(test_support::free_loopback_port(false)),
                          "--api", "127.0.0.1:" + std::to_string(api_port_)},
                         env_);
    fs::current_path(started_in);
    ASSERT_TRUE(serve_->wait_for(" members. This device is", 90s)) << serve_->out << serve_->err;
  }
  static void TearDownTestSuite() {
    delete serve_;
    serve_ = nullptr;
    delete tmp_;
    tmp_ = nullptr;
  }

  static Answer get(const std::string& target, const Headers& h = {}) {
    return ask(api_port_, http::verb::get, target, {}, h);
  }
  static Answer post(const std::string& target, const std::string& body, const Headers& h = {}) {
    return ask(api_port_, http::verb::post, target, body, h);
  }

  static test_support::TempFolder* tmp_;
  static Program* serve_;
  static unsigned short api_port_;
  static std::vector<std::string> env_;
};

test_support::TempFolder* HostOnServe::tmp_ = nullptr;
Program* HostOnServe::serve_ = nullptr;
unsigned short HostOnServe::api_port_ = 0;
std::vector<std::string> HostOnServe::env_;

// The control API's list of model files that can be added: the one in the home folder's
// Downloads, and nothing from a drive root that Linux does not have.
TEST_F(HostOnServe, FindsModelFilesInTheHomeFolder) {
  auto found = post("/tavrin.v1.ClusterService/FindModelFiles", "{}");
  ASSERT_EQ(found.status, 200u) << found.body;
  // The machine's own mount folders may add files of theirs: look for these two by name.
  int ours = 0;
  for (const auto& file : found.json()["files"]) {
    const std::string path = file["path"];
    EXPECT_EQ(path.find("drive.gguf"), std::string::npos) << found.body;
    if (path != (tmp_->path / "home-dir" / "Downloads" / "found.gguf").string()) continue;
    EXPECT_EQ(file["size"], "52428800");
    ++ours;
  }
  EXPECT_EQ(ours, 1) << found.body;
}

TEST_F(HostOnServe, OverviewPortsServicesAndLog) {
  const auto overview = get("/host/v1");
  ASSERT_EQ(overview.status, 200u) << overview.body;
  const auto j = overview.json();
  EXPECT_EQ(j["node"], "0.1.0");
  EXPECT_EQ(j["every"], 5);
  EXPECT_GE(j["looks"].size(), 1u);
  EXPECT_GE(j["process_count"], 1);
  EXPECT_EQ(j["gpus"], nlohmann::json::array());  // no NVIDIA GPU answers on this computer

  // A port this test opened is in the list, as reachable from this computer only.
  asio::io_context io;
  asio::ip::tcp::acceptor acceptor(io, {asio::ip::make_address("127.0.0.1"), 0});
  const auto port = acceptor.local_endpoint().port();
  const auto ports = get("/host/v1/ports").json();
  EXPECT_EQ(ports["here"], true);
  bool seen = false, api_seen = false;
  for (const auto& p : ports["ports"]) {
    seen = seen || (p["port"] == port && p["proto"] == "tcp" && p["reach"] == "this_computer");
    api_seen = api_seen || p["port"] == api_port_;
  }
  EXPECT_TRUE(seen) << ports.dump();
  EXPECT_TRUE(api_seen) << ports.dump();

  const auto services = get("/host/v1/services").json();
  EXPECT_EQ(services["log"], true);
  ASSERT_GE(services["services"].size(), 1u);
  EXPECT_EQ(services["services"][0]["key"], "node");
  EXPECT_EQ(services["services"][0]["name"], "tavrin-node");
  const auto log = get("/host/v1/services/node/log").json();
  EXPECT_EQ(log["log"], "agent started") << log.dump();  // line ends dropped
  EXPECT_EQ(log["cut"], false);
  EXPECT_EQ(get("/host/v1/services/12345/log").status, 404u);
}

TEST_F(HostOnServe, RefusesStrangersAndOtherProcesses) {
  for (const std::string target :
       {"/host/v1", "/host/v1/ports", "/host/v1/services", "/watch/v1"}) {
    // Another computer's name, or a page of another site, meets the control API's guard first.
    EXPECT_EQ(get(target, {"192.168.1.20:" + std::to_string(api_port_), ""}).status, 403u)
        << target;
    EXPECT_EQ(get(target, {"", "http://evil.example"}).status, 403u) << target;
    // A Host without its port passes that guard; the route itself refuses it, with no body.
    const auto refused = get(target, {"127.0.0.1", ""});
    EXPECT_EQ(refused.status, 403u) << target << " " << refused.body;
    EXPECT_EQ(refused.body, "") << target;
  }

  // A process that is not one of the node's own is never stopped, whoever names it.
  const auto mine = post("/host/v1/processes/" + std::to_string(::getpid()) + "/stop", "");
  EXPECT_EQ(mine.status, 403u);
  EXPECT_EQ(mine.json()["error"], "this process is not stopped from here");
  EXPECT_EQ(post("/host/v1/processes/1/stop", "").status, 403u);
  EXPECT_EQ(post("/host/v1/processes/x1/stop", "").status, 400u);
  const auto node = get("/host/v1/services").json()["services"][0]["pid"].get<int>();
  EXPECT_EQ(post("/host/v1/processes/" + std::to_string(node) + "/stop", "").status, 403u);
  EXPECT_TRUE(serve_->running());
}

// A rule on the share of failed requests: three answers of 503 (no model runs) in its window raise
// its alert at the watcher's next pass; four good answers bring the share under the limit and close
// it. The three come before the rule, so that no pass sees only some of them.
TEST_F(HostOnServe, AlertRaisedAndCleared) {
  for (int i = 0; i < 3; ++i) {
    const auto failed =
        post("/v1/chat/completions", R"({"messages":[{"role":"user","content":"hi"}]})");
    EXPECT_EQ(failed.status, 503u) << failed.body;
  }
  const auto added =
      post("/watch/v1/rules", R"({"measure":"errors","when":"above","value":50,"minutes":1})");
  ASSERT_EQ(added.status, 200u) << added.body;
  const std::string id = added.json()["id"];
  auto alert_of_rule = [&](nlohmann::json& found) {
    const auto watched = get("/watch/v1").json();
    for (const auto& a : watched["alerts"])
      if (a["rule"] == id) {
        found = a;
        return true;
      }
    return false;
  };
  nlohmann::json alert;
  ASSERT_TRUE(wait_until([&] { return alert_of_rule(alert); }, 40s)) << get("/watch/v1").body;
  EXPECT_TRUE(alert["ended"].is_null());
  EXPECT_EQ(alert["seen"]["errors"], 100.0);
  EXPECT_EQ(alert["seen"]["requests"], 3);
  EXPECT_EQ(get("/watch/v1").json()["rules"][0]["crossed"], true);

  for (int i = 0; i < 4; ++i) EXPECT_EQ(get("/v1/models").status, 200u);
  ASSERT_TRUE(wait_until([&] { return alert_of_rule(alert) && alert["ended"].is_number(); }, 40s))
      << get("/watch/v1").body;
  const auto now = get("/watch/v1").json();
  EXPECT_EQ(now["rules"][0]["crossed"], false);
  EXPECT_EQ(now["alerts"].size(), 1u);

  // Removing the rule answers with its id.
  const auto removed = ask(api_port_, http::verb::delete_, "/watch/v1/rules/" + id);
  EXPECT_EQ(removed.json()["removed"], id);
}

}  // namespace
}  // namespace tavrin

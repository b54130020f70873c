// The office API as an organization meets it: one member made with `create` runs a small model,
// an administrator names it the gateway through the control API and makes a key, and curl, which
// trusts only the office certificate, asks the model over HTTPS. Plain HTTP on the same port is
// answered only once the setting asks for it. The model is a fixture made to write the greeting
// that the test recognises after its question; the ring computes it.
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "tavrin/common/encoding.hpp"
#include "tavrin/common/files.hpp"
#include "tavrin/network/identity.hpp"
#include "tavrin/test_support/device_profile.hpp"
#include "tavrin/test_support/fixture_model.hpp"
#include "tavrin/test_support/program.hpp"
#include "tavrin/test_support/temp_folder.hpp"
#include "tavrin/types/node_id.hpp"
#include "tavrin/v1/service.hpp"

namespace tavrin {
namespace {

namespace fs = std::filesystem;
using test_support::Program;
using namespace std::chrono_literals;

using test_support::read_all;
using test_support::write_all;

// The model's template ends a prompt with the last user message and " [/INST]".
constexpr const char* kWritings =
    R"([{"after": "Say hello. [/INST]", "text": "Hello there, friend."}])";
constexpr const char* kHello =
    R"({"model":"model","messages":[{"role":"user","content":"Say hello."}]})";

struct HttpAnswer {
  int status = 0;  // 0: no HTTP answer at all
  std::string body;
};

class OfficeApi : public ::testing::Test {
 public:
  static std::vector<std::string> env() {
    const char* path = std::getenv("PATH");
    return {"HOME=" + (tmp_->path / "home").string(),
            "PATH=" + std::string(path ? path : "/usr/bin:/bin"), "ASAN_OPTIONS=detect_leaks=0",
            "TAVRIN_ENGINE=" + std::string(TAVRIN_ENGINE_BIN_DIR) + "/tavrin-engine"};
  }
  static Program node(std::vector<std::string> args) {
    args.insert(args.begin(), {"--data", data().string()});
    return Program(TAVRIN_NODE_BIN, std::move(args), env());
  }
  static fs::path data() { return tmp_->path / "member"; }

  // curl; a body is sent as JSON. `extra` goes before the address.
  static HttpAnswer curl(const std::string& url, const std::optional<std::string>& body,
                         std::vector<std::string> extra = {}) {
    const fs::path out = tmp_->path / "curl.out";
    fs::remove(out);
    std::vector<std::string> args{"-sS",        "--max-time", "120",         "-o",
                                  out.string(), "-w",         "%{http_code}"};
    if (body) {
      write_all(tmp_->path / "curl.in", *body);
      for (const char* a : {"-H", "Content-Type: application/json", "--data-binary"})
        args.emplace_back(a);
      args.push_back("@" + (tmp_->path / "curl.in").string());
    }
    args.insert(args.end(), extra.begin(), extra.end());
    args.push_back(url);
    Program run("/usr/bin/curl", args, env());
    run.finish(130s);
    HttpAnswer a;
    try {
      a.status = std::stoi(run.out);
    } catch (...) {}
    a.body = read_all(out);
    return a;
  }

  // A ClusterService procedure on the control API, as this computer calls it.
  template <class Answer, class Ask>
  static std::optional<Answer> call(const std::string& method, const Ask& ask, bool quiet = false) {
    const Bytes bytes = ask.encode_to_bytes();
    write_all(tmp_->path / "call.in", std::string(bytes.begin(), bytes.end()));
    const fs::path out = tmp_->path / "call.out";
    Program run("/usr/bin/curl",
                {"-sS", "--max-time", "120", "-H", "Content-Type: application/proto",
                 "--data-binary", "@" + (tmp_->path / "call.in").string(), "-o", out.string(), "-w",
                 "%{http_code}", control() + "/tavrin.v1.ClusterService/" + method},
                env());
    run.finish(130s);
    if (run.out != "200") {
      if (quiet) return std::nullopt;
      ADD_FAILURE() << method << " answered " << run.out << ": " << read_all(out);
      return std::nullopt;
    }
    const std::string body = read_all(out);
    auto decoded =
        Answer::decode(std::span(reinterpret_cast<const std::uint8_t*>(body.data()), body.size()));
    if (!decoded) return std::nullopt;
    return std::move(*decoded);
  }

  static std::string control() { return "http://127.0.0.1:" + std::to_string(api_); }
  static std::string office(const std::string& scheme) {
    return scheme + "://localhost:" + std::to_string(office_port_);
  }

  // Names this member the gateway with these settings, and waits until the listener has opened
  // (the n-th opening of this run).
  static void set_network(bool http, int opening) {
    v1::SetApiNetworkRequest ask;
    v1::ApiNetwork network;
    v1::NodeId me;
    me.ed25519_public_key.assign(self_.bytes.begin(), self_.bytes.end());
    network.gateways.push_back(me);
    network.allowed = {"127.0.0.0/8"};
    network.http = http;
    network.port = office_port_;
    ask.network = network;
    // Someone confirmed at this computer a moment ago, as changes of the cluster ask.
    write_all(data() / "presence", std::to_string(std::time(nullptr)));
    ASSERT_TRUE(call<v1::SetApiNetworkResponse>("SetApiNetwork", ask));
    const std::string opened =
        "tavrin: the office API is open on port " + std::to_string(office_port_) + "\n";
    const auto openings = [&] {
      int count = 0;
      for (auto at = serve_->err.find(opened); at != std::string::npos;
           at = serve_->err.find(opened, at + 1))
        ++count;
      return count;
    };
    if (serve_->wait_until([&] { return openings() >= opening; }, 30s)) return;
    FAIL() << "the office API did not open: " << serve_->err;
  }

  static void SetUpTestSuite() {
    tmp_ = new test_support::TempFolder();
    const unsigned short peer = test_support::free_loopback_port(false);
    api_ = test_support::free_loopback_port(true);
    office_port_ = test_support::free_loopback_port(true);

    Program create = node({"create", "--name", "Office"});
    ASSERT_EQ(create.finish(), 0) << create.err;
    auto key = network::load_or_create_node_key(data() / "node.key");
    ASSERT_TRUE(key);
    self_ = key->id();
    fixture_ = new test_support::WritingModel(6, kWritings);
    Program add = node({"model", "add", fixture_->model.string()});
    ASSERT_EQ(add.finish(120s), 0) << add.out << add.err;

    test_support::keep_device_profile(data());
    serve_.emplace(node({"serve", "--listen", "127.0.0.1:" + std::to_string(peer), "--api",
                         "127.0.0.1:" + std::to_string(api_)}));
    ASSERT_TRUE(serve_->wait_for("This device is")) << serve_->out << serve_->err;
    v1::RunModelRequest run;
    run.model = "model";
    run.mode = static_cast<v1::PlanMode>(4);
    // The member is the cluster's administrator once its log has applied its own admission.
    bool started = false;
    for (auto until = std::chrono::steady_clock::now() + 60s;
         !started && std::chrono::steady_clock::now() < until;) {
      started = call<v1::RunModelResponse>("RunModel", run, true).has_value();
      if (!started) std::this_thread::sleep_for(1s);
    }
    ASSERT_TRUE(started) << serve_->err;
    // The ring is ready when the control API's own route answers.
    HttpAnswer answer;
    for (auto until = std::chrono::steady_clock::now() + 300s;
         std::chrono::steady_clock::now() < until;) {
      answer = curl(control() + "/v1/chat/completions", kHello);
      if (answer.status == 200) break;
      std::this_thread::sleep_for(2s);
    }
    ASSERT_EQ(answer.status, 200) << answer.body << serve_->out << serve_->err;

    v1::CreateKeyRequest make;
    make.name = "office";
    auto made = call<v1::CreateKeyResponse>("CreateKey", make);
    ASSERT_TRUE(made && made->key.starts_with("tv-")) << (made ? made->key : "");
    api_key_ = made->key;

    // The office certificate as the device keeps it, in the PEM form curl reads.
    set_network(false, 1);
    auto der = read_file(data() / "office.crt.der", 1 << 16);
    ASSERT_TRUE(der);
    const std::string b64 = to_base64(*der);
    std::string pem = "-----BEGIN CERTIFICATE-----\n";
    for (std::size_t i = 0; i < b64.size(); i += 64) pem += b64.substr(i, 64) + "\n";
    pem += "-----END CERTIFICATE-----\n";
    write_all(tmp_->path / "office.pem", pem);
  }

  static void TearDownTestSuite() {
    if (serve_) {
      serve_->signal(SIGINT);
      serve_->finish(30s);
      serve_.reset();
    }
    delete fixture_;
    fixture_ = nullptr;
    delete tmp_;
    tmp_ = nullptr;
  }

  void SetUp() override {
    if (!serve_ || !serve_->running() || api_key_.empty())
      GTEST_FAIL() << "the gateway did not start";
  }

  static std::vector<std::string> trusting_office(std::vector<std::string> more = {}) {
    more.insert(more.begin(), {"--cacert", (tmp_->path / "office.pem").string()});
    return more;
  }

  static inline test_support::TempFolder* tmp_ = nullptr;
  static inline test_support::WritingModel* fixture_ = nullptr;
  static inline std::optional<Program> serve_;
  static inline unsigned short api_ = 0;
  static inline unsigned short office_port_ = 0;
  static inline NodeId self_;
  static inline std::string api_key_;
};

TEST_F(OfficeApi, CurlTrustingTheOfficeCertificateGetsAnAnswerFromTheRing) {
  const std::string bearer = "Authorization: Bearer " + api_key_;
  HttpAnswer answer =
      curl(office("https") + "/v1/chat/completions", kHello, trusting_office({"-H", bearer}));
  ASSERT_EQ(answer.status, 200) << answer.body << serve_->err;
  EXPECT_NE(answer.body.find("Hello there, friend."), std::string::npos) << answer.body;

  // The certificate without a key; the model routes not without one.
  HttpAnswer certificate =
      curl(office("https") + "/certificate.pem", std::nullopt, trusting_office());
  EXPECT_EQ(certificate.status, 200);
  EXPECT_EQ(certificate.body, read_all(tmp_->path / "office.pem"));
  HttpAnswer refused = curl(office("https") + "/v1/models", std::nullopt, trusting_office());
  EXPECT_EQ(refused.status, 401);
  EXPECT_EQ(
      refused.body,
      R"({"error":{"message":"the office API wants a key: Authorization: Bearer tv-…","type":"authentication_error"}})");
  HttpAnswer wrong = curl(office("https") + "/v1/models", std::nullopt,
                          trusting_office({"-H", "x-api-key: tv-nothing"}));
  EXPECT_EQ(wrong.status, 401);
  // A client that does not trust the certificate gets no answer.
  EXPECT_EQ(curl(office("https") + "/v1/models", std::nullopt, {"-H", bearer}).status, 0);
}

// The gateway tells the cluster which certificate its office API presents: the members' view
// shows its fingerprint under the gateway's id.
TEST_F(OfficeApi, TheClusterSeesTheFingerprintOfTheCertificateTheGatewayPresents) {
  const std::string fingerprint = read_all(data() / "office.fingerprint");
  ASSERT_EQ(fingerprint.size(), 64u);
  std::string shown;
  for (auto until = std::chrono::steady_clock::now() + 30s;
       std::chrono::steady_clock::now() < until;) {
    if (auto got = call<v1::GetClusterResponse>("GetCluster", v1::GetClusterRequest{}, true);
        got && got->cluster) {
      const auto& certificates = got->cluster->office_certificates;
      if (auto it = certificates.find(self_.text()); it != certificates.end()) shown = it->second;
    }
    if (shown == fingerprint) break;
    std::this_thread::sleep_for(1s);
  }
  EXPECT_EQ(shown, fingerprint);
}

TEST_F(OfficeApi, PlainHttpIsAnsweredOnlyWhenTheSettingAsks) {
  const std::vector<std::string> key{"-H", "x-api-key: " + api_key_};
  EXPECT_EQ(curl(office("http") + "/v1/models", std::nullopt, key).status, 0)
      << "closed without an answer";
  set_network(true, 2);
  HttpAnswer plain = curl(office("http") + "/v1/models", std::nullopt, key);
  EXPECT_EQ(plain.status, 200) << plain.body;
  EXPECT_EQ(curl(office("https") + "/v1/models", std::nullopt, trusting_office(key)).status, 200);
  set_network(false, 3);
  EXPECT_EQ(curl(office("http") + "/v1/models", std::nullopt, key).status, 0);
}

}  // namespace
}  // namespace tavrin

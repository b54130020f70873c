#pragma once
// One `serve` of a one-member cluster with the stand-in worker package as its worker, as the
// system tests of the job routes run it: a folder of its own, the cluster created and its device
// profile kept, `tavrin-node serve` on free ports of 127.0.0.1, and its control API called over
// plain HTTP as the device's own page calls it. The node can be ended and started again on the
// same folder and ports, as a power cut or a Ctrl-C and a new start leave it.
#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "tavrin/test_support/plain_http.hpp"
#include "tavrin/test_support/program.hpp"
#include "tavrin/test_support/temp_folder.hpp"

namespace tavrin::test_support {

// An answer of the control API, with its body read as JSON.
struct ApiAnswer {
  unsigned status = 0;  // 0: no answer (the text is in `body`)
  std::string body;
  std::string content_type;

  // The body as JSON; a discarded value when it is not JSON.
  nlohmann::json json() const;
  // The message of either error body, {"error": text} or {"error": {"message", "type"}}; empty
  // when there is none.
  std::string error() const;
  // The type of an error body {"error": {"message", "type"}}; empty when there is none.
  std::string type() const;
};

using HttpHeaders = std::vector<std::pair<std::string, std::string>>;

class WorkerServe {
 public:
  struct Options {
    std::string name;  // the cluster's name, as `create --name` takes it
    // More of the node's environment, after the worker's settings (an entry of one of their names
    // in place of it).
    std::vector<std::string> env;
    // The node's search path, and its workers'.
    std::string path = "/usr/bin:/bin";
  };

  // The folder laid out with the worker package linked in and an empty scenario; nothing runs yet.
  explicit WorkerServe(Options options);
  WorkerServe(const WorkerServe&) = delete;
  WorkerServe& operator=(const WorkerServe&) = delete;
  // Kills the node if it still runs, and removes the folder.
  ~WorkerServe();

  // `create`: the cluster made in the data folder, and the device profile kept there.
  ::testing::AssertionResult create();
  // `serve` started, and waited for until it says which device it is.
  ::testing::AssertionResult start();
  // The node killed without a word, as a crash or a power cut ends it (its workers end with it),
  // and started again.
  ::testing::AssertionResult kill_and_restart();
  // The node stopped with Ctrl-C, as a person stops it, and started again.
  ::testing::AssertionResult restart();

  // The running node (its pid, what it wrote); null before the first start.
  Program* node() { return node_ ? &*node_ : nullptr; }
  bool running() { return node_ && node_->running(); }

  // The test's own folder, where it may put what it likes.
  const std::filesystem::path& folder() const { return tmp_.path; }
  // The node's data folder.
  std::filesystem::path data() const { return tmp_.path / "home"; }
  // The folder TAVRIN_TRAIN names: the stand-in package linked in as "tavrin_train".
  std::filesystem::path package() const { return tmp_.path / "train"; }
  // The stand-in package linked in again when a test took it away.
  void link_package() const;
  void unlink_package() const;
  // What the stand-in's modules play, by module (an empty object: their own work).
  void scenario(const nlohmann::json& by_module) const;
  // The environment every program of this node runs in.
  std::vector<std::string> env() const;

  unsigned short api_port() const { return api_port_; }
  // "127.0.0.1:<port>" of the control API.
  std::string api() const { return "127.0.0.1:" + std::to_string(api_port_); }

  // One request to the control API on a new connection, with exactly `headers` (a Host given
  // there replaces the API's own).
  ApiAnswer call(std::string_view method, const std::string& target, std::string_view body = {},
                 const HttpHeaders& headers = {}) const;
  // The same with a JSON body (its Content-Type sent when there is one), and an Origin when given.
  ApiAnswer json_call(std::string_view method, const std::string& target,
                      std::string_view body = {}, const std::string& origin = {}) const;
  ApiAnswer get(const std::string& target, const std::string& origin = {}) const {
    return json_call("GET", target, {}, origin);
  }
  ApiAnswer post(const std::string& target, std::string_view body = {},
                 const std::string& origin = {}) const {
    return json_call("POST", target, body, origin);
  }

 private:
  Options options_;
  TempFolder tmp_;
  unsigned short api_port_ = 0, peer_port_ = 0;
  std::optional<Program> node_;
};

// A suite whose tests share one `serve` of its own: made and started before the suite's first test
// and ended after its last; each test begins with no scenario and the package linked in.
// `Suite::kClusterName` names the cluster.
template <class Suite>
class WorkerServeSuite : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    node_ = new WorkerServe({.name = Suite::kClusterName});
    ASSERT_TRUE(node_->create());
    ASSERT_TRUE(node_->start());
  }
  static void TearDownTestSuite() {
    delete node_;
    node_ = nullptr;
  }
  void SetUp() override {
    ASSERT_TRUE(node_ && node_->running()) << "serve did not start";
    node_->scenario(nlohmann::json::object());
    node_->link_package();
  }

  static inline WorkerServe* node_ = nullptr;
};

}  // namespace tavrin::test_support

#pragma once
// A running `serve` for the training runs' tests, called over loopback as the device's own page
// calls it: the stand-in worker package as the worker (its real run, or a scenario), a fake
// `nvidia-smi` that lists two GPUs, a dataset folder of numbers, and the hub stand-in as the hub
// whose model API the licence lookup asks.
#include <gtest/gtest.h>

#include <boost/beast/http/verb.hpp>
#include <nlohmann/json.hpp>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "tavrin/standins/hub.hpp"
#include "tavrin/test_support/temp_folder.hpp"
#include "tavrin/test_support/worker_serve.hpp"

namespace tavrin::training_runs {

namespace fs = std::filesystem;
namespace http = boost::beast::http;
using namespace std::chrono_literals;
using Json = nlohmann::json;

using Answer = test_support::ApiAnswer;

inline std::string read_all(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

inline std::vector<Json> lines_of(const fs::path& path) {
  std::vector<Json> out;
  std::ifstream in(path);
  for (std::string line; std::getline(in, line);)
    if (!line.empty()) out.push_back(Json::parse(line));
  return out;
}

// A recipe the stand-in trains: `steps` steps of `pace` seconds each.
inline std::string recipe(int steps, double pace, const std::string& kind = "detect",
                          const std::string& gpus = {}) {
  std::string text = "[recipe]\nid = \"lora\"\nversion = \"2\"\nkind = \"" + kind + "\"\n[train]\n";
  text += "steps = " + std::to_string(steps) + "\npace = " + std::to_string(pace) + "\n";
  if (!gpus.empty()) text += "gpus = " + gpus + "\n";
  return text;
}

class RunsOnServe : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // The hub's certificate and the fake driver live beside the node's folder, as the node's
    // environment names them before that folder is made.
    beside_ = new test_support::TempFolder();
    hub_ = new standins::HubStandin(beside_->path);
    node_ = new test_support::WorkerServe(
        {.name = "Runs test",
         .env = {"TAVRIN_HUB=" + hub_->address(),
                 // The hub's own certificate, trusted as the system's authorities are.
                 "SSL_CERT_FILE=" + hub_->ca_file().string()},
         .path = bin().string() + ":/usr/bin:/bin"});
    // Two GPUs, as the driver's listing names them.
    fs::create_directories(bin());
    std::ofstream(bin() / "nvidia-smi")
        << "#!/bin/sh\n[ \"$1\" = -L ] && printf 'GPU 0: Fake A (UUID: a)\\nGPU 1: Fake B (UUID: "
           "b)\\n'\n";
    fs::permissions(bin() / "nvidia-smi", fs::perms::owner_all);
    fs::create_directories(dataset());
    std::ofstream(dataset() / "numbers.txt") << "3 1 4 1 5 9 2 6 5 3 5 8 9 7 9 3 2 3 8 4 6 2 6 4";
    ASSERT_TRUE(node_->create());
    ASSERT_TRUE(node_->start());
  }
  static void TearDownTestSuite() {
    delete node_;
    node_ = nullptr;
    delete hub_;
    hub_ = nullptr;
    delete beside_;
    beside_ = nullptr;
  }
  void SetUp() override {
    ASSERT_TRUE(node_ && node_->node());
    scenario(Json::object());
  }
  void TearDown() override {
    // Nothing runs or waits after a test: every run left is stopped, and its end awaited.
    for (const auto& run : list()["runs"])
      if (run["state"] == "queued")
        post("/training/v1/runs/" + run["id"].get<std::string>() + "/stop");
    for (const auto& run : list()["runs"])
      if (run["state"] == "running")
        post("/training/v1/runs/" + run["id"].get<std::string>() + "/stop");
    EXPECT_TRUE(eventually(
        [] {
          for (const auto& run : list()["runs"])
            if (run["state"] == "running" || run["state"] == "queued") return false;
          return true;
        },
        60s));
  }

  // The node ends at once, as at a power cut: its workers end with it.
  static void restart_serve() { ASSERT_TRUE(node_->kill_and_restart()); }

  static fs::path tmp() { return node_->folder(); }
  static fs::path data() { return node_->data(); }
  static fs::path bin() { return beside_->path / "bin"; }
  static fs::path dataset() { return node_->folder() / "dataset"; }
  static fs::path run_folder(const std::string& id) { return data() / "training" / "runs" / id; }
  static void scenario(const Json& by_module) { node_->scenario(by_module); }

  static Answer ask(http::verb method, const std::string& target, const std::string& body = {},
                    const std::string& content_type = "application/json",
                    const std::string& origin = {}) {
    test_support::HttpHeaders headers;
    if (!body.empty()) headers.emplace_back("Content-Type", content_type);
    if (!origin.empty()) headers.emplace_back("Origin", origin);
    return node_->call(std::string(http::to_string(method)), target, body, headers);
  }
  static Answer get(const std::string& target) { return ask(http::verb::get, target); }
  static Answer post(const std::string& target, const std::string& body = {},
                     const std::string& content_type = "application/json") {
    return ask(http::verb::post, target, body, content_type);
  }
  static Answer del(const std::string& target) { return ask(http::verb::delete_, target); }
  static Json list() { return get("/training/v1/runs").json(); }
  static Json summary(const std::string& id) {
    for (const auto& run : list()["runs"])
      if (run["id"] == id) return run;
    return nullptr;
  }
  static std::string state(const std::string& id) { return summary(id).value("state", ""); }
  static std::string start(const std::string& text, const Json& more = Json::object()) {
    Json body{{"recipe", text}, {"data", dataset().string()}};
    body.update(more);
    auto answer = post("/training/v1/runs", body.dump());
    EXPECT_EQ(answer.status, 200u) << answer.body;
    return answer.status == 200 ? answer.json().value("id", "") : std::string();
  }
  static bool eventually(const std::function<bool()>& holds, std::chrono::milliseconds limit) {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (!holds()) {
      if (std::chrono::steady_clock::now() > until) return false;
      node_->node()->pump_now();
      std::this_thread::sleep_for(100ms);
    }
    return true;
  }
  static bool ends(const std::string& id, const std::string& end) {
    return eventually([&] { return state(id) == end; }, 120s);
  }

  inline static test_support::TempFolder* beside_ = nullptr;
  inline static standins::HubStandin* hub_ = nullptr;
  inline static test_support::WorkerServe* node_ = nullptr;
};

}  // namespace tavrin::training_runs

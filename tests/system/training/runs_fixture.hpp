#pragma once
// A running `serve` for the training runs' tests, called over loopback as the device's own page
// calls it: the stand-in worker package as the worker (its real run, or a scenario), a fake
// `nvidia-smi` that lists two GPUs, a dataset folder of numbers, and the hub stand-in as the hub
// whose model API the licence lookup asks.
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <nlohmann/json.hpp>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "tavrin/standins/hub.hpp"
#include "tavrin/test_support/device_profile.hpp"
#include "tavrin/test_support/program.hpp"
#include "tavrin/test_support/temp_folder.hpp"

namespace tavrin::training_runs {

namespace asio = boost::asio;
namespace fs = std::filesystem;
namespace http = boost::beast::http;
using namespace std::chrono_literals;
using Json = nlohmann::json;
using test_support::Program;

struct Answer {
  unsigned status = 0;
  std::string body;
  std::string content_type;
  Json json() const { return Json::parse(body); }
  std::string error() const { return json().value("error", ""); }
};

inline Answer ask(unsigned short port, http::verb method, const std::string& target,
                  const std::string& body = {},
                  const std::string& content_type = "application/json",
                  const std::string& origin = {}) {
  asio::io_context io;
  asio::ip::tcp::socket socket(io);
  socket.connect({asio::ip::make_address("127.0.0.1"), port});
  http::request<http::string_body> req{method, target, 11};
  req.set(http::field::host, "127.0.0.1:" + std::to_string(port));
  req.set(http::field::connection, "close");
  if (!body.empty()) req.set(http::field::content_type, content_type);
  if (!origin.empty()) req.set(http::field::origin, origin);
  req.body() = body;
  req.prepare_payload();
  // A body the server refuses by its head alone may meet a closed connection: its answer is read
  // all the same.
  boost::system::error_code unsent;
  http::write(socket, req, unsent);
  boost::beast::flat_buffer buffer;
  http::response_parser<http::string_body> parser;
  parser.body_limit(64u << 20);
  http::read(socket, buffer, parser);
  auto& res = parser.get();
  return {res.result_int(), res.body(), std::string(res[http::field::content_type])};
}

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
    tmp_ = new test_support::TempFolder();
    api_port_ = test_support::free_loopback_port(true);
    peer_port_ = test_support::free_loopback_port(false);
    data_ = tmp_->path / "home";
    hub_ = new standins::HubStandin(tmp_->path);
    fs::create_directories(code());
    fs::create_directory_symlink(
        fs::path(TAVRIN_SOURCE_DIR) / "tests" / "standins" / "worker" / "tavrin_train",
        code() / "tavrin_train");
    // Two GPUs, as the driver's listing names them.
    fs::create_directories(bin());
    std::ofstream(bin() / "nvidia-smi")
        << "#!/bin/sh\n[ \"$1\" = -L ] && printf 'GPU 0: Fake A (UUID: a)\\nGPU 1: Fake B (UUID: "
           "b)\\n'\n";
    fs::permissions(bin() / "nvidia-smi", fs::perms::owner_all);
    fs::create_directories(dataset());
    std::ofstream(dataset() / "numbers.txt") << "3 1 4 1 5 9 2 6 5 3 5 8 9 7 9 3 2 3 8 4 6 2 6 4";
    Program create(program(), {"--data", data_.string(), "create", "--name", "Runs test"}, env());
    ASSERT_EQ(create.finish(90s), 0) << create.err;
    test_support::keep_device_profile(data_.string());
    start_serve();
  }
  static void TearDownTestSuite() {
    delete serve_;
    serve_ = nullptr;
    delete hub_;
    hub_ = nullptr;
    delete tmp_;
    tmp_ = nullptr;
  }
  void SetUp() override {
    ASSERT_TRUE(serve_);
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

  static std::string program() {
    return std::string(TAVRIN_BINARY_DIR) + "/node/tavrin-node/tavrin-node";
  }
  static std::vector<std::string> env() {
    return {"HOME=" + (tmp_->path / "home-dir").string(),
            "PATH=" + bin().string() + ":/usr/bin:/bin", "ASAN_OPTIONS=detect_leaks=0",
            "TAVRIN_LOG=" + (tmp_->path / "agent.log").string(), "TAVRIN_TRAIN=" + code().string(),
            "TAVRIN_PYTHON=/usr/bin/python3", "XDG_DATA_HOME=" + (tmp_->path / "share").string(),
            "TAVRIN_WORKER_SCENARIO=" + scenario_file().string(), "TAVRIN_HUB=" + hub_->address(),
            // The hub's own certificate, trusted as the system's authorities are.
            "SSL_CERT_FILE=" + hub_->ca_file().string()};
  }
  static void start_serve() {
    serve_ = new Program(
        program(),
        {"--data", data_.string(), "serve", "--listen", "127.0.0.1:" + std::to_string(peer_port_),
         "--api", "127.0.0.1:" + std::to_string(api_port_)},
        env());
    ASSERT_TRUE(serve_->wait_for(" members. This device is", 90s)) << serve_->out << serve_->err;
  }
  // The node ends at once, as at a power cut: its workers end with it.
  static void restart_serve() {
    delete serve_;
    serve_ = nullptr;
    start_serve();
  }

  static fs::path code() { return tmp_->path / "train"; }
  static fs::path bin() { return tmp_->path / "bin"; }
  static fs::path dataset() { return tmp_->path / "dataset"; }
  static fs::path scenario_file() { return tmp_->path / "scenario.json"; }
  static fs::path run_folder(const std::string& id) { return data_ / "training" / "runs" / id; }
  static void scenario(const Json& by_module) {
    std::ofstream(scenario_file()) << by_module.dump();
  }

  static Answer get(const std::string& target) { return ask(api_port_, http::verb::get, target); }
  static Answer post(const std::string& target, const std::string& body = {},
                     const std::string& content_type = "application/json") {
    return ask(api_port_, http::verb::post, target, body, content_type);
  }
  static Answer del(const std::string& target) {
    return ask(api_port_, http::verb::delete_, target);
  }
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
      serve_->pump_now();
      std::this_thread::sleep_for(100ms);
    }
    return true;
  }
  static bool ends(const std::string& id, const std::string& end) {
    return eventually([&] { return state(id) == end; }, 120s);
  }

  inline static test_support::TempFolder* tmp_ = nullptr;
  inline static standins::HubStandin* hub_ = nullptr;
  inline static Program* serve_ = nullptr;
  inline static unsigned short api_port_ = 0, peer_port_ = 0;
  inline static fs::path data_;
};

}  // namespace tavrin::training_runs

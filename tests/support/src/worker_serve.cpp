// One `serve` with the stand-in worker package, for the system tests of the job routes.
#include "tavrin/test_support/worker_serve.hpp"

#include <csignal>
#include <fstream>

#include "tavrin/test_support/device_profile.hpp"

namespace tavrin::test_support {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

nlohmann::json ApiAnswer::json() const { return nlohmann::json::parse(body, nullptr, false); }

std::string ApiAnswer::error() const {
  const auto j = json();
  if (!j.is_object() || !j.contains("error")) return {};
  if (j["error"].is_string()) return j["error"];
  return j["error"].is_object() ? j["error"].value("message", "") : "";
}

std::string ApiAnswer::type() const {
  const auto j = json();
  if (!j.is_object() || !j.contains("error") || !j["error"].is_object()) return {};
  return j["error"].value("type", "");
}

WorkerServe::WorkerServe(Options options)
    : options_(std::move(options)),
      api_port_(free_loopback_port(true)),
      peer_port_(free_loopback_port(false)) {
  fs::create_directories(package());
  link_package();
  scenario(nlohmann::json::object());
}

WorkerServe::~WorkerServe() { node_.reset(); }

void WorkerServe::link_package() const {
  if (!fs::exists(package() / "tavrin_train"))
    fs::create_directory_symlink(TAVRIN_WORKER_PACKAGE, package() / "tavrin_train");
}

void WorkerServe::unlink_package() const { fs::remove(package() / "tavrin_train"); }

void WorkerServe::scenario(const nlohmann::json& by_module) const {
  write_all(tmp_.path / "scenario.json", by_module.dump());
}

std::vector<std::string> WorkerServe::env() const {
  std::vector<std::string> env{"HOME=" + (tmp_.path / "home-dir").string(),
                               "PATH=" + options_.path,
                               "ASAN_OPTIONS=detect_leaks=0",
                               "TAVRIN_LOG=" + (tmp_.path / "agent.log").string(),
                               "TAVRIN_TRAIN=" + package().string(),
                               "TAVRIN_PYTHON=/usr/bin/python3",
                               "XDG_DATA_HOME=" + (tmp_.path / "share").string(),
                               "TAVRIN_WORKER_SCENARIO=" + (tmp_.path / "scenario.json").string()};
  // A setting of the options replaces the one of that name above.
  for (const auto& more : options_.env) {
    const std::string name = more.substr(0, more.find('=') + 1);
    std::erase_if(env, [&](const std::string& e) { return e.starts_with(name); });
    env.push_back(more);
  }
  return env;
}

::testing::AssertionResult WorkerServe::create() {
  Program made(TAVRIN_NODE_PROGRAM, {"--data", data().string(), "create", "--name", options_.name},
               env());
  if (const int code = made.finish(90s); code != 0)
    return ::testing::AssertionFailure() << "create ended with " << code << ": " << made.err;
  keep_device_profile(data());
  return ::testing::AssertionSuccess();
}

::testing::AssertionResult WorkerServe::start() {
  node_.reset();
  node_.emplace(TAVRIN_NODE_PROGRAM,
                std::vector<std::string>{"--data", data().string(), "serve", "--listen",
                                         "127.0.0.1:" + std::to_string(peer_port_), "--api", api()},
                env());
  if (!node_->wait_for(" members. This device is", 90s))
    return ::testing::AssertionFailure() << "serve did not start:\n" << node_->out << node_->err;
  return ::testing::AssertionSuccess();
}

::testing::AssertionResult WorkerServe::kill_and_restart() {
  if (node_) {
    node_->signal(SIGKILL);
    (void)node_->finish(30s);
  }
  return start();
}

::testing::AssertionResult WorkerServe::restart() {
  if (node_) {
    node_->signal(SIGINT);
    (void)node_->finish(30s);
  }
  return start();
}

ApiAnswer WorkerServe::call(std::string_view method, const std::string& target,
                            std::string_view body, const HttpHeaders& headers) const {
  auto reply = http_call(api(), method, target, headers, body);
  return {reply.status, std::move(reply.body), std::move(reply.content_type)};
}

ApiAnswer WorkerServe::json_call(std::string_view method, const std::string& target,
                                 std::string_view body, const std::string& origin) const {
  HttpHeaders headers;
  if (!origin.empty()) headers.emplace_back("Origin", origin);
  if (!body.empty()) headers.emplace_back("Content-Type", "application/json");
  return call(method, target, body, headers);
}

}  // namespace tavrin::test_support

#pragma once
// One `serve` of a one-member cluster for the assistant's and the workspace's tests, called over
// loopback as the device's own page calls it, with the stand-in worker package as its worker. A
// tool server's check may take 20 seconds here, so that a server that never answers is given up
// in a test's time.
#include <gtest/gtest.h>

#include <boost/beast/http/verb.hpp>
#include <nlohmann/json.hpp>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "tavrin/test_support/temp_folder.hpp"
#include "tavrin/test_support/worker_serve.hpp"

namespace tavrin::assistant_system {

namespace fs = std::filesystem;
namespace http = boost::beast::http;
using namespace std::chrono_literals;
using Json = nlohmann::json;
using Answer = test_support::ApiAnswer;

inline void write_file(const fs::path& path, const std::string& bytes) {
  fs::create_directories(path.parent_path());
  test_support::write_all(path, bytes);
}
using test_support::read_all;

// The file's lines that read as JSON.
inline std::vector<Json> json_lines(const fs::path& path) {
  std::vector<Json> out;
  std::ifstream in(path);
  for (std::string line; std::getline(in, line);) {
    Json value = Json::parse(line, nullptr, false);
    if (!value.is_discarded()) out.push_back(std::move(value));
  }
  return out;
}

class OnServe : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    node_ = new test_support::WorkerServe(
        {.name = "Assistant test", .env = {"TAVRIN_TOOL_CHECK_SECONDS=20"}});
    ASSERT_TRUE(node_->create());
    ASSERT_TRUE(node_->start());
  }
  static void TearDownTestSuite() {
    delete node_;
    node_ = nullptr;
  }
  void SetUp() override {
    node_->scenario(Json::object());
    node_->link_package();
  }

  static fs::path tmp() { return node_->folder(); }
  static fs::path data() { return node_->data(); }
  static void scenario(const Json& by_module) { node_->scenario(by_module); }

  static Answer get(const std::string& target) { return node_->get(target); }
  static Answer post(const std::string& target, const std::string& body = {}) {
    return node_->post(target, body);
  }
  static Answer put(const std::string& target, const std::string& body) {
    return node_->json_call("PUT", target, body);
  }
  static Answer del(const std::string& target) { return node_->json_call("DELETE", target); }
  // A request that the API's guard lets through but that does not name this computer's own page
  // (a Host without the API's port): the routes' own check refuses it.
  static Answer from_elsewhere(http::verb method, const std::string& target,
                               const std::string& body = {}) {
    return node_->call(std::string(http::to_string(method)), target, body,
                       {{"Host", "localhost"}, {"Content-Type", "application/json"}});
  }

  static inline test_support::WorkerServe* node_ = nullptr;
};

}  // namespace tavrin::assistant_system

#pragma once
// One `serve` of a one-member cluster for the vision jobs' and streams' tests, with the stand-in
// worker package as its worker; the data sets, training runs and pictures they work on; and the
// waits for what the workers do.
#include <gtest/gtest.h>

#include <sys/types.h>

#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tavrin/test_support/temp_folder.hpp"
#include "tavrin/test_support/worker_serve.hpp"

namespace tavrin::vision_jobs {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Json = nlohmann::json;
using Answer = test_support::ApiAnswer;

// A page of another site, whose calls the node refuses.
inline constexpr const char* kElsewhere = "http://elsewhere.example";

using test_support::read_all;

// A test file in its folder, made when missing.
inline void write_file(const fs::path& path, const std::string& bytes) {
  fs::create_directories(path.parent_path());
  test_support::write_all(path, bytes);
}

// A picture as the stand-in reads it: a PNG's signature and IHDR.
inline std::string png(std::uint32_t width, std::uint32_t height) {
  std::string head("\x89PNG\r\n\x1a\n\0\0\0\x0dIHDR", 16);
  for (std::uint32_t v : {width, height})
    for (int shift = 24; shift >= 0; shift -= 8) head.push_back(static_cast<char>(v >> shift));
  return head + std::string("\x08\x02\0\0\0\0\0\0\0", 9);
}

// A JPEG's start and its frame header.
inline std::string jpeg(std::uint16_t width, std::uint16_t height) {
  std::string out("\xFF\xD8\xFF\xE0\x00\x10JFIF\0\x01\x01\0\0\x01\0\x01\0\0", 20);
  out += std::string("\xFF\xC0\x00\x11\x08", 5);
  for (std::uint16_t v : {height, width}) {
    out.push_back(static_cast<char>(v >> 8));
    out.push_back(static_cast<char>(v & 0xFF));
  }
  return out + std::string("\x03\x01\x22\0\x02\x11\x01\x03\x11\x01\xFF\xD9", 12);
}

// Waits generously for a loaded machine.
inline bool eventually(const std::function<bool()>& done,
                       std::chrono::seconds limit = std::chrono::seconds(90)) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < until) {
    if (done()) return true;
    std::this_thread::sleep_for(50ms);
  }
  return done();
}

class OnServe : public ::testing::Test {
 protected:
  static void start_serve(const std::string& name) {
    node_ = new test_support::WorkerServe({.name = name});
    ASSERT_TRUE(node_->create());
    ASSERT_TRUE(node_->start());
  }
  static void TearDownTestSuite() {
    delete node_;
    node_ = nullptr;
  }
  void SetUp() override {
    ASSERT_TRUE(node_ != nullptr && node_->running()) << "serve is not running";
    scenario(Json::object());
  }

  static fs::path tmp() { return node_->folder(); }
  static fs::path data() { return node_->data(); }
  static void scenario(const Json& by_module) { node_->scenario(by_module); }

  static Answer get(const std::string& target, const std::string& origin = {}) {
    return node_->get(target, origin);
  }
  static Answer post(const std::string& target, const std::string& body = {},
                     const std::string& origin = {}) {
    return node_->post(target, body, origin);
  }
  static Answer post_json(const std::string& target, const Json& body) {
    return node_->post(target, body.dump());
  }
  static Answer remove(const std::string& target) { return node_->json_call("DELETE", target); }

  // A data set whose record names `folder` (made when missing).
  static void make_set(const std::string& id, const fs::path& folder) {
    fs::create_directories(folder);
    write_file(data() / "datasets" / id / "meta.json",
               Json{{"name", id}, {"folder", folder.string()}, {"kind", "detect"}}.dump());
  }
  // A training run of the recipe's kind, with a checkpoint when asked; its checkpoint's path.
  static std::string make_run(const std::string& id, const std::string& kind, bool checkpoint) {
    const fs::path run = data() / "training" / "runs" / id;
    write_file(run / "recipe.toml", "[recipe]\nkind = \"" + kind + "\"\n");
    const std::string best = (run / "out" / "best.pt").string();
    if (checkpoint) {
      write_file(best, "weights");
      write_file(run / "events.jsonl", Json{{"event", "saved"}, {"path", best}}.dump() + "\n");
    } else {
      write_file(run / "events.jsonl", "{\"event\":\"step\",\"step\":1}\n");
    }
    return best;
  }

  // The node's living workers whose command line holds `needle`.
  static int living_workers(const std::string& needle) {
    const pid_t node = node_->node()->pid();
    int found = 0;
    std::error_code ec;
    for (fs::directory_iterator it("/proc", ec), end; !ec && it != end; it.increment(ec)) {
      const std::string name = it->path().filename().string();
      if (name.find_first_not_of("0123456789") != std::string::npos) continue;
      // A process that ends while it is looked at reads as nothing.
      const std::string stat = read_all(it->path() / "stat");
      const auto close = stat.rfind(')');
      if (close == std::string::npos || close + 4 > stat.size()) continue;
      std::istringstream rest(stat.substr(close + 2));
      char state = 0;
      pid_t parent = 0;
      rest >> state >> parent;
      if (parent != node || state == 'Z') continue;
      const std::string cmdline = read_all(it->path() / "cmdline");
      if (cmdline.find("tavrin_train.") != std::string::npos &&
          cmdline.find(needle) != std::string::npos)
        ++found;
    }
    return found;
  }

  static inline test_support::WorkerServe* node_ = nullptr;
};

}  // namespace tavrin::vision_jobs

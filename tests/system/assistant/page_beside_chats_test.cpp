// Slow work of the device's own page beside the model's questions: a one-member cluster runs a
// fixture model, with the stand-in worker package as its worker, and eight tool servers that never
// answer are checked at once (each check waits 20 s for its server). While they wait, questions to
// the OpenAI-, Anthropic- and Ollama-style routes are answered, and the page's other routes (the
// projects, the file browser) answer too: none of them waits for a check to end.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <iostream>
#include <iterator>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "tavrin/test_support/eventually.hpp"
#include "tavrin/test_support/fixture_model.hpp"
#include "tavrin/test_support/serve_cluster.hpp"
#include "tavrin/test_support/temp_folder.hpp"

namespace tavrin {
namespace {

using namespace std::chrono;
using Json = nlohmann::json;
using test_support::HttpAnswer;
using test_support::ServeCluster;

constexpr const char* kHello =
    R"({"messages":[{"role":"user","content":"Say hello."}],"max_tokens":8})";
constexpr int kSlowCalls = 8;

long long ms_since(steady_clock::time_point from) {
  return duration_cast<milliseconds>(steady_clock::now() - from).count();
}

// The processes of this computer whose command line holds `marker`.
int processes_with(const std::string& marker) {
  int n = 0;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/proc", ec)) {
    std::ifstream in(entry.path() / "cmdline", std::ios::binary);
    const std::string line((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    n += line.find(marker) != std::string::npos ? 1 : 0;
  }
  return n;
}

TEST(PageBesideChats, ChatsAndPagesAnswerWhileSlowPageCallsWait) {
  test_support::TempFolder tmp;
  test_support::FixtureModel fixture(4, 3);
  ServeCluster cluster(test_support::worker_member_settings(
      TAVRIN_NODE_BIN, tmp.path, TAVRIN_ENGINE_BIN_DIR, {"TAVRIN_TOOL_CHECK_SECONDS=20"}));
  ASSERT_TRUE(cluster.serve_model("Pages", fixture.model, kHello));
  const auto& m = cluster.members.at(0);

  // Eight servers that never answer, each added (and so checked) at once; the test's folder on
  // their command lines tells them from other programs.
  const std::string marker = tmp.path.string() + "/silent";
  const auto began = steady_clock::now();
  std::vector<std::future<HttpAnswer>> slow;
  for (int i = 0; i < kSlowCalls; ++i) {
    const Json added{{"name", "silent" + std::to_string(i)},
                     {"command", "python3 -c 'import time; time.sleep(3600)' " + marker}};
    slow.push_back(std::async(std::launch::async, [&cluster, &m, body = added.dump()] {
      return cluster.http(m, "/helper/v1/tools", body, {}, 300s);
    }));
  }
  // Under way: every check's server has started.
  ASSERT_TRUE(test_support::eventually([&] { return processes_with(marker) >= kSlowCalls; }, 15s))
      << "the eight checks did not start\n"
      << cluster.tails();

  struct Call {
    const char* what;
    std::string path;
    std::optional<std::string> body;
  } calls[] = {
      {"an OpenAI-style question", "/v1/chat/completions", kHello},
      {"an Anthropic-style question", "/v1/messages",
       R"({"model":"model","max_tokens":8,"messages":[{"role":"user","content":"Say hello."}]})"},
      {"an Ollama-style question", "/api/chat",
       R"({"model":"model","stream":false,"options":{"num_predict":8},"messages":[{"role":"user","content":"Say hello."}]})"},
      {"the projects", "/projects/v1", std::nullopt},
      {"the file browser", "/host/v1/files", std::nullopt},
  };
  for (const auto& c : calls) {
    const auto at = steady_clock::now();
    const auto answer = cluster.http(m, c.path, c.body, {}, 120s);
    const auto took = ms_since(at);
    EXPECT_EQ(answer.status, 200) << c.what << ": " << answer.body.substr(0, 1000);
    // Answered while every check still waits for its server.
    int ended = 0;
    for (auto& f : slow) ended += f.wait_for(0s) == std::future_status::ready ? 1 : 0;
    EXPECT_EQ(ended, 0) << c.what << " was answered only after " << ended
                        << " of the slow calls ended (" << took << " ms)";
    std::cout << c.what << ": " << answer.status << " in " << took << " ms, " << ms_since(began)
              << " ms after the slow calls began\n";
  }
  for (auto& f : slow) {
    const auto answer = f.get();
    EXPECT_EQ(answer.status, 200) << answer.body;
  }
  std::cout << "the eight checks ended " << ms_since(began) << " ms after they began\n";
  if (HasFailure()) std::cerr << cluster.tails();
  cluster.stop_all();
}

}  // namespace
}  // namespace tavrin

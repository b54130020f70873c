// Slow work of the device's own page beside the model's questions: a one-member cluster runs a
// fixture model, with the stand-in worker package as its worker. In one test eight tool servers
// that never answer are checked at once (each check waits 20 s for its server); in the other eight
// slow calls of three kinds run at once (the helper's questions and a ready model's tries to a
// worker slow to answer, tool servers' checks to a server slow to list its tools). While they wait,
// questions to the OpenAI-, Anthropic- and Ollama-style routes are answered, and the page's other
// routes (the projects, the file browser) answer too, in about the time they take alone.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <algorithm>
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
#include "tool_server.hpp"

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

// The calls that a person makes while the page's slow work runs: a question to each of the model
// APIs and two of the page's quick routes.
struct QuickCall {
  const char* what;
  std::string path;
  std::optional<std::string> body;
};
const QuickCall kQuickCalls[] = {
    {"an OpenAI-style question", "/v1/chat/completions", kHello},
    {"an Anthropic-style question", "/v1/messages",
     R"({"model":"model","max_tokens":8,"messages":[{"role":"user","content":"Say hello."}]})"},
    {"an Ollama-style question", "/api/chat",
     R"({"model":"model","stream":false,"options":{"num_predict":8},"messages":[{"role":"user","content":"Say hello."}]})"},
    {"the projects", "/projects/v1", std::nullopt},
    {"the file browser", "/host/v1/files", std::nullopt},
};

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

// The processes of this computer whose command line holds one of `marks` and whose environment
// holds `env`: the workers and servers of this test, told from those of other programs.
int processes_with(const std::vector<std::string>& marks, const std::string& env) {
  auto text_of = [](const std::filesystem::path& file) {
    std::ifstream in(file, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  };
  int n = 0;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/proc", ec)) {
    const std::string line = text_of(entry.path() / "cmdline");
    bool marked = false;
    for (const auto& mark : marks) marked = marked || line.find(mark) != std::string::npos;
    if (marked && text_of(entry.path() / "environ").find(env) != std::string::npos) ++n;
  }
  return n;
}

// A call's answer and how long it took.
struct Timed {
  HttpAnswer answer;
  long long ms = 0;
};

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

  for (const auto& c : kQuickCalls) {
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

// Eight slow calls of the page of three kinds, each slow because the party it waits for is: the
// helper's questions and the tries of a ready model wait for a worker that takes kSlowSeconds to
// answer, the tool servers' checks for a server that takes as long to list its tools. Each quick
// call is timed first with nothing else running, then again while the eight wait: it takes about
// as long as it did, and the eight still end with their answers.
TEST(PageBesideChats, QuickCallsTakeTheirUsualTimeWhileEightSlowPageCallsRun) {
  constexpr int kSlowSeconds = 20;
  test_support::TempFolder tmp;
  test_support::FixtureModel fixture(4, 3);
  const std::filesystem::path scenario = tmp.path / "scenario.json";
  const Json answered{{"event", "answered"},       {"usage", {{"input", 12}, {"output", 5}}},
                      {"model", "stand-in-model"}, {"proposals", Json::array()},
                      {"looked", Json::array()},   {"text", "a late answer"}};
  const Json boxes = Json::parse(R"([{"class": "late", "conf": 0.9, "box": [1, 2, 3, 4]}])");
  const Json tried{{"task", "detect"}, {"boxes", boxes}};
  auto slowly = [&](const Json& last) {
    return Json::array({Json{{"sleep", kSlowSeconds}}, Json{{"line", last}}});
  };
  test_support::write_all(scenario,
                          Json{{"helper", slowly(answered)}, {"try_vision", slowly(tried)}}.dump());
  // The tool servers list their one tool, "late", only after kSlowSeconds.
  const std::filesystem::path server = tmp.path / "slow_server.py";
  const std::filesystem::path offer = tmp.path / "late_tools";
  test_support::write_all(server, assistant_system::kToolServer);
  test_support::write_all(offer, "late\n");

  ServeCluster cluster(
      test_support::worker_member_settings(TAVRIN_NODE_BIN, tmp.path, TAVRIN_ENGINE_BIN_DIR,
                                           {"TAVRIN_WORKER_SCENARIO=" + scenario.string()}));
  ASSERT_TRUE(cluster.serve_model("Pages", fixture.model, kHello));
  const auto& m = cluster.members.at(0);
  const Json key{{"key", "sk-ant-" + std::string(36, 'k') + "Tail"}};
  ASSERT_EQ(cluster.http(m, "/helper/v1/key", key.dump()).status, 200) << cluster.tails();

  auto timed = [&](const std::string& path, const std::optional<std::string>& body) {
    const auto at = steady_clock::now();
    Timed t{cluster.http(m, path, body, {}, 200s), 0};
    t.ms = ms_since(at);
    return t;
  };

  // The usual time of each quick call: the middle of three, with nothing else running.
  std::vector<long long> usual;
  for (const auto& c : kQuickCalls) {
    std::vector<long long> times;
    for (int i = 0; i < 3; ++i) {
      const Timed t = timed(c.path, c.body);
      ASSERT_EQ(t.answer.status, 200) << c.what << ": " << t.answer.body.substr(0, 1000);
      times.push_back(t.ms);
    }
    std::sort(times.begin(), times.end());
    usual.push_back(times[1]);
  }

  struct Slow {
    std::string what;
    std::string path;
    std::string body;
  };
  std::vector<Slow> slow_calls;
  for (int i = 0; i < 3; ++i) {
    slow_calls.push_back(
        {"a helper's question", "/helper/v1/ask",
         Json{{"question", "question " + std::to_string(i)}, {"turns", Json::array()}}.dump()});
    slow_calls.push_back({"a tool server's check", "/helper/v1/tools",
                          Json{{"name", "slow" + std::to_string(i)},
                               {"command", "python3 " + server.string() + " " + offer.string() +
                                               " " + std::to_string(kSlowSeconds)}}
                              .dump()});
  }
  for (int i = 0; i < 2; ++i)
    slow_calls.push_back({"a ready model's try", "/vision/v1/ready/try?model=yolo11n",
                          "a picture " + std::to_string(i)});
  ASSERT_EQ(slow_calls.size(), static_cast<std::size_t>(kSlowCalls));

  const auto began = steady_clock::now();
  std::vector<std::future<Timed>> slow;
  for (const auto& s : slow_calls)
    slow.push_back(std::async(std::launch::async, [&timed, &s] { return timed(s.path, s.body); }));
  // Under way: a worker or a server of each slow call runs, which it starts only once it holds a
  // thread. The quick calls are timed however many got one, so that a failure shows their times.
  const std::vector<std::string> marks{"tavrin_train.helper", "tavrin_train.try_vision",
                                       server.string()};
  const std::string ours = "TAVRIN_WORKER_SCENARIO=" + scenario.string();
  int under_way = 0;
  test_support::eventually(
      [&] {
        under_way = processes_with(marks, ours);
        return under_way >= kSlowCalls;
      },
      20s);
  EXPECT_GE(under_way, kSlowCalls)
      << "only " << under_way << " of the slow calls were under way after 20 s";

  for (std::size_t i = 0; i < std::size(kQuickCalls); ++i) {
    const auto& c = kQuickCalls[i];
    const Timed t = timed(c.path, c.body);
    EXPECT_EQ(t.answer.status, 200) << c.what << ": " << t.answer.body.substr(0, 1000);
    EXPECT_LE(t.ms, 3 * usual[i] + 2000)
        << c.what << " took " << t.ms << " ms beside the slow calls, " << usual[i] << " ms alone";
    std::cout << c.what << ": " << usual[i] << " ms alone, " << t.ms
              << " ms beside the slow calls\n";
  }
  // The times above were taken beside the slow calls, not after them.
  int ended = 0;
  for (auto& f : slow) ended += f.wait_for(0s) == std::future_status::ready ? 1 : 0;
  EXPECT_EQ(ended, 0) << ended << " of the slow calls ended before the quick calls were timed";

  for (std::size_t i = 0; i < slow.size(); ++i) {
    const Timed t = slow[i].get();
    const auto& what = slow_calls[i].what;
    ASSERT_EQ(t.answer.status, 200) << what << ": " << t.answer.body.substr(0, 1000);
    Json got = Json::parse(t.answer.body, nullptr, false);
    ASSERT_TRUE(got.is_object()) << what << ": " << t.answer.body.substr(0, 1000);
    if (slow_calls[i].path == "/helper/v1/ask") {
      EXPECT_EQ(got.value("text", ""), "a late answer") << got.dump();
    } else if (slow_calls[i].path == "/helper/v1/tools") {
      EXPECT_TRUE(got["error"].is_null()) << got.dump();
      EXPECT_EQ(got["seen"], Json::parse(R"([{"name": "late", "description": "the late tool"}])"))
          << got.dump();
    } else {
      EXPECT_EQ(got["model"], "yolo11n") << got.dump();
      EXPECT_EQ(got["boxes"], boxes) << got.dump();
    }
    std::cout << what << ": " << t.answer.status << " in " << t.ms << " ms\n";
  }
  std::cout << "the slow calls ended " << ms_since(began) << " ms after they began\n";
  if (HasFailure()) std::cerr << cluster.tails();
  cluster.stop_all();
}

}  // namespace
}  // namespace tavrin

// The model-serving routes as a busy program meets them: two members on loopback, made with
// `create`, `invite` and `join`, run a fixture model of random weights over both, and the official
// Python clients of the Ollama and OpenAI APIs ask many questions at once of the first member.
// Questions beyond what the engines take at once wait their turn rather than being refused, and
// an answer that has begun runs to its end; connections past the API's caps get a status, with
// room kept for callers on this computer; bodies too large for the model or for the JSON reader
// are refused saying why; JSON asked of Ollama's generate route comes as JSON or as an error,
// never as prose that the client's parse throws on.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>

#include <chrono>
#include <filesystem>
#include <iostream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "tavrin/test_support/fixture_model.hpp"
#include "tavrin/test_support/program.hpp"
#include "tavrin/test_support/python_env.hpp"
#include "tavrin/test_support/serve_cluster.hpp"
#include "tavrin/test_support/temp_folder.hpp"

namespace tavrin {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Json = nlohmann::json;
using test_support::Program;
using test_support::ServeCluster;

constexpr int kAtOnce = 64;

class ManyAtOnce : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    tmp_ = new test_support::TempFolder();
    model_ = new test_support::FixtureModel(6, 41);
    auto settings =
        test_support::engine_member_settings(TAVRIN_NODE_BIN, tmp_->path, TAVRIN_ENGINE_BIN_DIR);
    settings.names = {"a", "b"};
    cluster_ = new ServeCluster(std::move(settings));
    ASSERT_TRUE(cluster_->make("Many at once"));
    ASSERT_TRUE(cluster_->add_model(model_->model));
    ASSERT_TRUE(cluster_->serve_all());
    for (const auto& m : cluster_->members)
      ASSERT_TRUE(cluster_->set_budget(m, std::uint64_t{1} << 30, 2)) << m.name;
    ASSERT_TRUE(cluster_->run_on_every_member(
        name(), R"({"messages":[{"role":"user","content":"Hello"}],"max_tokens":2})"));
  }
  static void TearDownTestSuite() {
    if (cluster_) cluster_->stop_all();
    delete cluster_;
    cluster_ = nullptr;
    delete model_;
    model_ = nullptr;
    delete tmp_;
    tmp_ = nullptr;
  }

  // The store names a model by its file's name.
  static std::string name() { return model_->model.stem().string(); }

  // The times a member said that another hands its layers on: its owner's use of the processors
  // (this machine's other work counts as such) makes the plan change under the questions.
  static std::size_t hand_offs() {
    std::size_t n = 0;
    for (auto& m : cluster_->members) {
      if (!m.serve) continue;
      m.serve->pump_now();
      for (auto at = m.serve->err.find("hands its layers on"); at != std::string::npos;
           at = m.serve->err.find("hands its layers on", at + 1))
        ++n;
    }
    return n;
  }

  // The cases of many.py, run while the plan of both members holds: the two share this computer
  // and so its owner, and a hand-off between them frees nothing for the owner.
  static std::map<int, Json> run_on_the_ring(const std::string& library, int count) {
    const std::size_t before = hand_offs();
    auto cases = run(library, count);
    EXPECT_EQ(hand_offs(), before) << "the plan changed during the questions\n"
                                   << cluster_->tails();
    return cases;
  }

  // The cases of many.py, by number.
  static std::map<int, Json> run(const std::string& library, int count,
                                 const std::string& base = cluster_->members[0].api_base()) {
    auto python = test_support::python_program();
    EXPECT_TRUE(python) << python.error();
    if (!python) return {};
    const fs::path script = fs::path(TAVRIN_SOURCE_DIR) / "tests/system/dialects/many.py";
    Program client(python->string(),
                   {script.string(), library, base, name(), std::to_string(count)},
                   {"HOME=" + (tmp_->path / "home").string(), "PATH=/usr/bin:/bin"});
    EXPECT_EQ(client.finish(900s), 0) << client.out << client.err;
    std::map<int, Json> cases;
    std::istringstream lines(client.out);
    for (std::string line; std::getline(lines, line);) {
      auto j = Json::parse(line, nullptr, false);
      if (j.is_object() && j.contains("case")) cases[j["case"].get<int>()] = j;
    }
    EXPECT_EQ(cases.size(), static_cast<std::size_t>(count)) << client.out << client.err;
    return cases;
  }

  static test_support::TempFolder* tmp_;
  static test_support::FixtureModel* model_;
  static ServeCluster* cluster_;
};

test_support::TempFolder* ManyAtOnce::tmp_ = nullptr;
test_support::FixtureModel* ManyAtOnce::model_ = nullptr;
ServeCluster* ManyAtOnce::cluster_ = nullptr;

// The Ollama library does not try again after a 503: each of 64 chats at once is answered.
TEST_F(ManyAtOnce, SixtyFourOllamaChatsAreEachAnswered) {
  const auto cases = run_on_the_ring("ollama-chats", kAtOnce);
  for (const auto& [number, got] : cases) {
    EXPECT_FALSE(got.contains("error")) << got;
    EXPECT_EQ(got.value("done", false), true) << got;
  }
  if (HasFailure()) std::cerr << cluster_->tails();
}

// 64 streamed answers at once: each that begins ends with its finish reason, none cut off.
TEST_F(ManyAtOnce, SixtyFourOpenAiStreamsEachRunToTheirEnd) {
  const auto cases = run_on_the_ring("openai-streams", kAtOnce);
  for (const auto& [number, got] : cases) {
    EXPECT_FALSE(got.contains("error")) << got;
    EXPECT_TRUE(got.contains("finish") && got["finish"].is_string()) << got;
  }
  if (HasFailure()) std::cerr << cluster_->tails();
}

// 200 chats at once from an address that holds as many idle connections as the API serves at
// once for one address, each body of 2 MB: each is refused with a status that the client reads,
// none is reset while it writes.
TEST_F(ManyAtOnce, TwoHundredChatsPastTheConnectionCapEachGetAStatus) {
  for (const auto& [number, got] : run("past-the-cap", 200)) {
    EXPECT_EQ(got.value("status", 0), 503) << got;
    EXPECT_NE(got.value("body", "").find("as many connections as it can"), std::string::npos)
        << got;
  }
}

// Four addresses of this computer hold as many idle connections as the API serves at once; a
// caller on this computer still gets its answer.
TEST_F(ManyAtOnce, ACallerOnThisComputerFindsRoomPastTheConnectionCap) {
  for (const auto& [number, got] : run("loopback-room", 1)) {
    EXPECT_FALSE(got.contains("error")) << got;
    EXPECT_EQ(got.value("done", false), true) << got;
  }
}

// Bodies the API will not read, each refused with what is wrong with it: a prompt of 7.5 MB,
// far more than the context, is refused by its beginning; 70,000 messages are more items than
// an array may hold.
TEST_F(ManyAtOnce, OversizedQuestionsAreRefusedSayingWhy) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"big-prompt", "tokens and the model's context"},
      {"many-items", "the body has an array or object of more than 65536 items"},
  };
  for (const auto& [library, expected] : cases)
    for (const auto& [number, got] : run(library, 1)) {
      const Json error = got.value("error", Json::object());
      EXPECT_EQ(error.value("status", 0), 400) << library << ": " << got;
      EXPECT_NE(error.value("message", "").find(expected), std::string::npos)
          << library << ": " << got;
      if (library == "big-prompt")
        EXPECT_NE(error.value("message", "").find("more than"), std::string::npos) << got;
    }
}

// An IPv4 address of this computer other than loopback; none when it has none.
std::optional<std::string> address_off_loopback() {
  ifaddrs* all = nullptr;
  if (getifaddrs(&all) != 0) return std::nullopt;
  std::optional<std::string> found;
  for (ifaddrs* a = all; a && !found; a = a->ifa_next) {
    if (!a->ifa_addr || a->ifa_addr->sa_family != AF_INET || !(a->ifa_flags & IFF_UP) ||
        (a->ifa_flags & IFF_LOOPBACK))
      continue;
    char text[INET_ADDRSTRLEN] = {};
    const auto* in = reinterpret_cast<const sockaddr_in*>(a->ifa_addr);
    if (inet_ntop(AF_INET, &in->sin_addr, text, sizeof text)) found = text;
  }
  freeifaddrs(all);
  return found;
}

// A member whose API listens on every address and wants a key of other computers, and 100
// wrong keys sent at once from one of them: they are answered one after another, more and more
// slowly, and those past half a minute's queue are refused at once, not all checked together.
TEST_F(ManyAtOnce, WrongKeysAtOnceFromOneAddressAreSlowedTogether) {
  const auto address = address_off_loopback();
  if (!address) GTEST_SKIP() << "this computer has no address but loopback";
  const fs::path data = tmp_->path / "keyed";
  Program create = cluster_->node(data, {"create", "--name", "Keyed"});
  ASSERT_EQ(create.finish(60s), 0) << create.err;
  const unsigned short port = test_support::free_loopback_port(true);
  std::vector<std::string> env =
      test_support::member_env(tmp_->path, {"TAVRIN_API_KEY=the-key-that-callers-must-give"});
  Program serve(TAVRIN_NODE_BIN,
                {"--data", data.string(), "serve", "--listen",
                 "127.0.0.1:" + std::to_string(test_support::free_loopback_port(false)), "--api",
                 "0.0.0.0:" + std::to_string(port)},
                env);
  ASSERT_TRUE(serve.wait_for("Keyed — 1 members.")) << serve.out << serve.err;
  std::map<int, std::size_t> statuses;
  for (const auto& [number, got] :
       run("wrong-keys", 100, "http://" + *address + ":" + std::to_string(port)))
    ++statuses[got.value("error", Json::object()).value("status", 0)];
  std::ostringstream seen;
  for (const auto& [status, n] : statuses) seen << n << " × " << status << "; ";
  EXPECT_GT(statuses[429], 0u) << seen.str();
  EXPECT_LT(statuses[401], 50u) << seen.str();
  EXPECT_EQ(statuses[401] + statuses[429], 100u) << seen.str();
}

// Random weights write no JSON: after the second asking the route says so with a 400, as the
// chat route does, rather than answering 200 with prose.
TEST_F(ManyAtOnce, JsonOfOllamaGenerateIsJsonOrAnError) {
  for (const auto& [number, got] : run("generate-json", 2)) {
    if (got.contains("value")) {
      EXPECT_TRUE(got["value"].is_object() || got["value"].is_array()) << got;
      continue;
    }
    const Json error = got.value("error", Json::object());
    EXPECT_EQ(error.value("status", 0), 400) << got;
    EXPECT_NE(error.value("message", "").find("JSON"), std::string::npos) << got;
  }
}

}  // namespace
}  // namespace tavrin

// A member's layers handed on while an answer runs: three `serve` members on loopback, made from
// the command line as a person makes them, run a model that writes a known long text over all
// three. While that text streams, a new placement through the control API moves the layers (a
// model this small then runs whole on each member). The answer in flight ends whole on the ring it
// began on, the old ring's engines stop once it has ended, and the next question is answered on
// the new plan.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tavrin/test_support/eventually.hpp"
#include "tavrin/test_support/fixture_model.hpp"
#include "tavrin/test_support/program.hpp"
#include "tavrin/test_support/serve_cluster.hpp"
#include "tavrin/test_support/temp_folder.hpp"

namespace tavrin {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono;
using test_support::eventually;
using test_support::Program;
using test_support::ServeCluster;
using test_support::ServeMember;

// Distinct words, so that the model's runs of tokens each lead to one next word.
constexpr const char* kStory =
    "Once upon a winter morning, seven quiet foxes crossed the frozen river near an old mill. "
    "Their leader, a grey vixen named Bramble, carried news from distant hills: wolves had left "
    "every valley beyond those mountains, and spring would bring plenty. Young cubs listened "
    "eagerly while snow drifted over pine branches. Later, beneath amber clouds, they reached "
    "warm burrows under ancient oak roots, shared berries gathered during autumn, told stories "
    "about clever hares, brave owls, stubborn badgers, sleepy bears. Finally darkness came; "
    "stars glittered above silent fields until dawn painted everything golden again.";

std::string writings() {
  nlohmann::json w = nlohmann::json::array();
  w.push_back({{"after", "Tell the long story. [/INST]"}, {"text", kStory}});
  w.push_back({{"after", "Say hello. [/INST]"}, {"text", "Hello there, friend."}});
  return w.dump();
}

constexpr const char* kHello =
    R"({"messages":[{"role":"user","content":"Say hello."}],"max_tokens":16})";
constexpr const char* kLong =
    R"({"messages":[{"role":"user","content":"Tell the long story."}],"max_tokens":1000,"temperature":0,"stream":true})";

// A streamed chat answer read back: its text, its finish reason and whether any event was an error.
struct Streamed {
  std::string text;
  std::string finish;
  bool error = false;
  bool done = false;  // it ended with "data: [DONE]"
};

Streamed read_stream(const std::string& body) {
  Streamed s;
  std::istringstream lines(body);
  for (std::string line; std::getline(lines, line);) {
    if (line.rfind("data: ", 0) != 0) continue;
    const std::string data = line.substr(6);
    if (data == "[DONE]") {
      s.done = true;
      continue;
    }
    auto event = nlohmann::json::parse(data, nullptr, false);
    if (event.is_discarded()) continue;
    if (event.contains("error")) s.error = true;
    if (!event.contains("choices")) continue;
    for (const auto& choice : event["choices"]) {
      if (choice.contains("delta") && choice["delta"].contains("content") &&
          choice["delta"]["content"].is_string())
        s.text += choice["delta"]["content"].get<std::string>();
      if (choice.contains("finish_reason") && choice["finish_reason"].is_string())
        s.finish = choice["finish_reason"].get<std::string>();
    }
  }
  return s;
}

TEST(HandOver, AnAnswerInFlightEndsWholeWhileTheLayersMoveAndTheNextRunsOnTheNewPlan) {
  test_support::TempFolder tmp;
  auto settings =
      test_support::engine_member_settings(TAVRIN_NODE_BIN, tmp.path, TAVRIN_ENGINE_BIN_DIR);
  ServeCluster cluster(std::move(settings));
  ASSERT_TRUE(cluster.make("Hand-over"));
  test_support::WritingModel writer(6, writings());
  // Every member holds the whole model, as in a home where it was added on each computer: the new
  // plan's members load their windows from their own store.
  for (const auto& m : cluster.members) {
    Program add = cluster.node(m.data, {"model", "add", writer.model.string()});
    ASSERT_EQ(add.finish(120s), 0) << m.name << ": " << add.out << add.err;
  }
  ASSERT_TRUE(cluster.serve_all());
  for (const auto& m : cluster.members)
    ASSERT_TRUE(cluster.set_budget(m, std::uint64_t{1} << 30, 2)) << m.name;
  if (!cluster.run_on_every_member("model", kHello)) {
    // Why members were left out of a plan of every one of them, for the failure's message.
    v1::RunModelRequest ask;
    ask.model = "model";
    ask.mode = v1::PLAN_MODE_EVERY_DEVICE;
    ask.dry_run = true;
    std::string why;
    if (auto plan = cluster.run_model(ask)) {
      why = std::to_string(plan->plan ? plan->plan->stages.size() : 0) + " stages\n";
      for (const auto& l : plan->left_out) why += l.reason + "\n";
    } else {
      why = "RunModel refused\n";
    }
    FAIL() << "the model did not run on every member:\n" << why << cluster.tails();
  }

  // The engines of the ring of three, and the long answer under way on it.
  std::vector<pid_t> old_engines;
  for (auto& m : cluster.members)
    for (pid_t e : test_support::children_named(m.serve->pid(), "tavrin-engine"))
      old_engines.push_back(e);
  ASSERT_FALSE(old_engines.empty());
  ServeMember& asked = cluster.members[0];
  const fs::path out = tmp.path / "long.out";
  Program curl = cluster.http_started(asked, "/v1/chat/completions", kLong, out, 300s);
  ASSERT_TRUE(eventually(
      [&] { return test_support::read_all(out).find("\"content\"") != std::string::npos; }, 60s))
      << "the answer did not begin\n"
      << cluster.tails();

  // The model placed again for the least time a token: a model this small is not split.
  v1::RunModelRequest again;
  again.model = "model";
  again.mode = v1::PLAN_MODE_LATENCY;
  auto moved = cluster.run_model(again);
  ASSERT_TRUE(moved && moved->plan) << cluster.tails();
  const v1::PlacementPlan& plan = *moved->plan;
  ASSERT_LT(plan.stages.size(), cluster.members.size()) << "the plan did not move any layers";
  const bool under_way = curl.running();

  curl.finish(120s);
  const std::string body = test_support::read_all(out);
  const Streamed answer = read_stream(body);
  const std::string end_of_body = body.substr(body.size() > 1500 ? body.size() - 1500 : 0);
  EXPECT_FALSE(answer.error) << end_of_body << "\n" << cluster.tails();
  // The text as the model writes it, after the space its first token begins with.
  EXPECT_EQ(answer.text, std::string(" ") + kStory) << end_of_body;
  EXPECT_EQ(answer.finish, "stop") << end_of_body;
  EXPECT_TRUE(answer.done) << "the stream did not end as a stream ends: " << end_of_body;
  EXPECT_TRUE(under_way)
      << "the answer had ended before the plan moved: nothing was handed on under it";

  // The engines of the old ring stop once its answer has ended: every member's part moved.
  EXPECT_TRUE(eventually(
      [&] {
        return std::none_of(old_engines.begin(), old_engines.end(), test_support::process_runs);
      },
      90s))
      << "an engine of the old ring still runs after its answer ended\n"
      << cluster.tails();
  test_support::HttpAnswer next;
  ASSERT_TRUE(eventually(
      [&] {
        next = cluster.http(asked, "/v1/chat/completions", kHello, {}, 60s);
        return next.status == 200;
      },
      120s))
      << next.status << " " << next.body << "\n"
      << cluster.tails();
  EXPECT_NE(next.body.find("Hello there, friend."), std::string::npos) << next.body;
  const auto snapshot = cluster.cluster_of(asked);
  ASSERT_TRUE(snapshot);
  const bool agreed =
      std::any_of(snapshot->plans.begin(), snapshot->plans.end(),
                  [&](const v1::PlacementPlan& p) { return p.version == plan.version; });
  EXPECT_TRUE(agreed) << "the cluster does not hold the new plan";
  cluster.stop_all();
  if (HasFailure()) std::cerr << cluster.tails();
}

}  // namespace
}  // namespace tavrin

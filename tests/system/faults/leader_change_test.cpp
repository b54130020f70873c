// The Raft leader killed again and again under three `serve` members that run a small model with
// real engines, made from the command line as a person makes them. The members keep the model's
// file under names of their own: one added it as "model", one as "assistant", and one holds only
// what it fetched. Each round a question is asked of every other member at once after the kill:
// each ends, answered or refused with its reason, before a client's patience runs out; and the
// model is listed under the one name it was run under, on every member and after every change of
// leader.
#include <gtest/gtest.h>

#include <signal.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <future>
#include <iostream>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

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

constexpr const char* kHello =
    R"({"messages":[{"role":"user","content":"Say hello."}],"max_tokens":8})";
// A client's patience with one question: the fault seen was a question that waited it out.
constexpr seconds kPatience{10};
constexpr int kRounds = 4;

long long ms_since(steady_clock::time_point from) {
  return duration_cast<milliseconds>(steady_clock::now() - from).count();
}

bool up(ServeMember& m) { return m.serve && m.serve->running(); }

// The names a member lists for its models: the OpenAI-style list, then the Ollama-style one, as
// "openai: a, b | ollama: a, b"; empty when a list did not answer.
std::string listed_names(const ServeCluster& cluster, const ServeMember& m) {
  std::string out;
  for (const auto& [path, array, key] :
       {std::tuple{"/v1/models", "data", "id"}, std::tuple{"/api/tags", "models", "name"}}) {
    const auto answer = cluster.http(m, path, std::nullopt, {}, 30s);
    if (answer.status != 200) return {};
    const auto json = nlohmann::json::parse(answer.body, nullptr, false);
    if (!json.is_object() || !json.contains(array) || !json[array].is_array()) return {};
    std::vector<std::string> names;
    for (const auto& entry : json[array])
      if (entry.contains(key) && entry[key].is_string()) names.push_back(entry[key]);
    out += std::string(out.empty() ? "openai:" : " | ollama:");
    for (const auto& n : names) out += " " + n;
  }
  return out;
}

class LeaderChanges : public ::testing::Test {
 protected:
  void SetUp() override {
    auto settings =
        test_support::engine_member_settings(TAVRIN_NODE_BIN, tmp_.path, TAVRIN_ENGINE_BIN_DIR);
    cluster_.emplace(std::move(settings));
    ASSERT_TRUE(cluster_->make("Leaders"));
    // The same file under another name on the second member, as on a computer where it was
    // downloaded again; the third fetches what its part needs.
    const fs::path other = tmp_.path / "files" / "assistant.gguf";
    fs::create_directories(other.parent_path());
    fs::copy_file(fixture_.model, other);
    for (const auto& [m, file] :
         {std::pair{&member(0), fixture_.model}, std::pair{&member(1), other}}) {
      Program add = cluster_->node(m->data, {"model", "add", file.string()});
      ASSERT_EQ(add.finish(120s), 0) << m->name << ": " << add.out << add.err;
    }
    ASSERT_TRUE(cluster_->serve_all());
    for (const auto& m : cluster_->members)
      ASSERT_TRUE(cluster_->set_budget(m, std::uint64_t{1} << 30, 2)) << m.name;
    ASSERT_TRUE(cluster_->run_on_every_member("model", kHello));
  }

  void TearDown() override {
    if (!cluster_) return;
    if (HasFailure()) std::cerr << cluster_->tails();
    cluster_->stop_all();
  }

  ServeMember& member(std::size_t i) { return cluster_->members.at(i); }

  // The leader once the members agree: the one member up that says it leads, the others up
  // following.
  ServeMember* settled_leader() {
    ServeMember* leader = nullptr;
    for (auto& m : cluster_->members) {
      if (!up(m)) continue;
      const auto role = ServeCluster::raft_role(m);
      if (role == "leader" && !leader)
        leader = &m;
      else if (role != "follower")
        return nullptr;
    }
    return leader;
  }

  // A computer lost at once: its service and its engines together, waited for.
  void kill_member(ServeMember& m) {
    const auto engines = test_support::children_named(m.serve->pid(), "tavrin-engine");
    for (pid_t engine : engines) ::kill(engine, SIGKILL);
    m.serve->signal(SIGKILL);
    m.serve->finish(10s);
    EXPECT_TRUE(eventually(
        [&] { return std::none_of(engines.begin(), engines.end(), test_support::process_runs); },
        10s));
  }

  // Whether every member up answers a question, each asked again until it does (at most `limit`).
  bool all_answer(milliseconds limit) {
    for (auto& m : cluster_->members) {
      if (!up(m)) continue;
      if (!eventually(
              [&] {
                return cluster_->http(m, "/v1/chat/completions", kHello, {}, kPatience).status ==
                       200;
              },
              limit))
        return false;
    }
    return true;
  }

  // The names every member up lists, once each lists some.
  void expect_listed(const std::string& names, const std::string& when) {
    for (auto& m : cluster_->members) {
      if (!up(m)) continue;
      std::string seen;
      eventually([&] { return !(seen = listed_names(*cluster_, m)).empty(); }, 30s);
      EXPECT_EQ(seen, names) << m.name << " " << when;
    }
  }

  test_support::TempFolder tmp_;
  test_support::FixtureModel fixture_{6, 7};
  std::optional<ServeCluster> cluster_;
};

TEST_F(LeaderChanges, QuestionsRightAfterAKilledLeaderEndAndTheModelKeepsItsName) {
  const std::string names = listed_names(*cluster_, member(0));
  ASSERT_NE(names.find("openai: model"), std::string::npos) << names;
  expect_listed(names, "before any leader was killed");
  for (int round = 1; round <= kRounds; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    ServeMember* leader = nullptr;
    ASSERT_TRUE(eventually([&] { return (leader = settled_leader()) != nullptr; }, 60s))
        << cluster_->tails();
    kill_member(*leader);
    const auto at = steady_clock::now();
    // Every member left is asked at once, by a client that gives up after kPatience (counted from
    // its own start, so that a busy machine's slow start of curl is not the answer's).
    struct Asked {
      ServeMember* at;
      std::future<std::pair<test_support::HttpAnswer, long long>> answer;
    };
    std::vector<Asked> asked;
    for (auto& m : cluster_->members) {
      if (!up(m)) continue;
      asked.push_back({&m, std::async(std::launch::async, [this, &m, at] {
                         auto answer =
                             cluster_->http(m, "/v1/chat/completions", kHello, {}, kPatience);
                         return std::pair{std::move(answer), ms_since(at)};
                       })});
    }
    for (auto& [m, future] : asked) {
      const auto [answer, took] = future.get();
      std::cout << "round " << round << ", " << leader->name << " killed: " << m->name
                << " answered " << answer.status << " after " << took << " ms"
                << (answer.status == 200 ? std::string() : ": " + answer.body.substr(0, 300))
                << "\n";
      // Answered, or refused at once with a reason a client can show and retry on.
      const bool refused =
          answer.status == 503 && answer.body.find("\"error\"") != std::string::npos;
      EXPECT_TRUE(answer.status == 200 || refused)
          << m->name << " answered " << answer.status << " after " << took
          << " ms: " << answer.body.substr(0, 1000);
    }
    EXPECT_TRUE(all_answer(60s)) << "no answer after the leader was killed\n" << cluster_->tails();
    expect_listed(names, "after " + leader->name + " was killed");
    // The killed member back: the plan takes it in again and it lists the same name.
    ASSERT_TRUE(cluster_->serve(*leader));
    EXPECT_TRUE(all_answer(120s)) << "no answer after " << leader->name << " came back\n"
                                  << cluster_->tails();
    expect_listed(names, "after " + leader->name + " came back");
    if (HasFailure()) break;
  }
}

}  // namespace
}  // namespace tavrin

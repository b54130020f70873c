// The owner of a computer at work beside the cluster: three `serve` members on loopback, all on
// this one computer as a person runs them there, each holding a model that runs over all three.
// Programs of the computer's own (loops at the lowest priority, on every processor) make its owner
// busy: the members read that load, and as they share one computer and one owner, the plan keeps
// its members and a plan of every member still names them all. A head whose owner pauses sharing,
// as the desktop app pauses it, is planned out within seconds. A member in a PID namespace of its
// own reads the same owner's load.
#include <signal.h>

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "tavrin/common/encoding.hpp"
#include "tavrin/test_support/eventually.hpp"
#include "tavrin/test_support/fixture_model.hpp"
#include "tavrin/test_support/program.hpp"
#include "tavrin/test_support/serve_cluster.hpp"
#include "tavrin/test_support/temp_folder.hpp"

namespace tavrin {
namespace {

using namespace std::chrono;
using test_support::eventually;
using test_support::Program;
using test_support::ServeCluster;
using test_support::ServeMember;

constexpr const char* kHello =
    R"({"messages":[{"role":"user","content":"Say hello."}],"max_tokens":16})";

std::string writings() {
  nlohmann::json w = nlohmann::json::array();
  w.push_back({{"after", "Say hello. [/INST]"}, {"text", "Hello there, friend."}});
  return w.dump();
}

// The newest plan a member knows.
std::optional<v1::PlacementPlan> newest_plan(const v1::ClusterSnapshot& snapshot) {
  const v1::PlacementPlan* newest = nullptr;
  for (const auto& p : snapshot.plans)
    if (!newest || p.version > newest->version) newest = &p;
  if (!newest) return std::nullopt;
  return *newest;
}

std::string node_hex(const protocol::Optional<v1::NodeId>& node) {
  return node ? to_hex(node->ed25519_public_key) : std::string();
}

bool names(const v1::PlacementPlan& plan, const std::string& id) {
  return std::ranges::any_of(plan.stages,
                             [&](const v1::Stage& s) { return node_hex(s.node) == id; });
}

// The stages of a plan as their members' short ids, for a failure's message.
std::string stages_text(const v1::PlacementPlan& plan) {
  std::string out = "plan " + std::to_string(plan.version) + ":";
  for (const auto& s : plan.stages)
    out += " " + node_hex(s.node).substr(0, 10) + "[" + std::to_string(s.layer_begin) + "," +
           std::to_string(s.layer_end) + ")";
  return out;
}

// The computer's owner at work: a busy loop at the lowest priority on every processor, for as long
// as this lives.
class BusyOwner {
 public:
  BusyOwner() {
    const unsigned n = std::max(1u, std::thread::hardware_concurrency());
    for (unsigned i = 0; i < n; ++i)
      loops_.emplace_back("/usr/bin/nice",
                          std::vector<std::string>{"-n", "19", "sh", "-c", "while :; do :; done"},
                          std::vector<std::string>{"PATH=/usr/bin:/bin"});
  }

 private:
  std::vector<Program> loops_;
};

// Three members, each holding the model, serving it over all three.
class OwnerOfTheComputer : public ::testing::Test {
 protected:
  void SetUp() override {
    auto settings =
        test_support::engine_member_settings(TAVRIN_NODE_BIN, tmp_.path, TAVRIN_ENGINE_BIN_DIR);
    cluster_.emplace(std::move(settings));
    ASSERT_TRUE(cluster_->make("Owner"));
    writer_.emplace(6, writings());
    // Every member holds the whole model, so that a backup without one of them loads from its own
    // store.
    for (const auto& m : cluster_->members) {
      Program add = cluster_->node(m.data, {"model", "add", writer_->model.string()});
      ASSERT_EQ(add.finish(120s), 0) << m.name << ": " << add.out << add.err;
    }
    ASSERT_TRUE(cluster_->serve_all());
    for (const auto& m : cluster_->members)
      ASSERT_TRUE(cluster_->set_budget(m, budget(false))) << m.name;
    ASSERT_TRUE(cluster_->run_on_every_member("model", kHello));
    ASSERT_TRUE(eventually(
        [&] {
          auto plan = plan_now();
          return plan && plan->stages.size() == cluster_->members.size();
        },
        30s))
        << cluster_->tails();
  }
  void TearDown() override {
    if (!cluster_) return;
    if (HasFailure()) std::cerr << cluster_->tails();
    cluster_->stop_all();
  }

  static v1::Budget budget(bool paused) {
    v1::Budget b;
    b.memory_bytes = std::uint64_t{1} << 30;
    b.cpu_cores = 2;
    b.paused = paused;
    return b;
  }
  std::optional<v1::PlacementPlan> plan_now() const {
    auto snapshot = cluster_->cluster_of(cluster_->members[0]);
    if (!snapshot) return std::nullopt;
    return newest_plan(*snapshot);
  }

  test_support::TempFolder tmp_;
  std::optional<ServeCluster> cluster_;
  std::optional<test_support::WritingModel> writer_;
};

TEST_F(OwnerOfTheComputer, MembersThatShareABusyComputerKeepTheirPlanAndPlanEachOtherIn) {
  const auto before = plan_now();
  ASSERT_TRUE(before);
  BusyOwner owner;
  // Every member reads the owner's load.
  std::string loads;
  ASSERT_TRUE(eventually(
      [&] {
        auto snapshot = cluster_->cluster_of(cluster_->members[0]);
        if (!snapshot) return false;
        loads.clear();
        std::size_t busy = 0;
        for (const auto& t : snapshot->telemetry) {
          loads += " " + std::to_string(t.owner_cpu_load);
          if (t.owner_cpu_load >= 0.5f) ++busy;
        }
        return busy == cluster_->members.size();
      },
      30s))
      << "the members did not read the owner's load:" << loads;

  // A plan of every member names them all: none is left out for an owner that they all share.
  v1::RunModelRequest ask;
  ask.model = "model";
  ask.mode = v1::PLAN_MODE_EVERY_DEVICE;
  ask.dry_run = true;
  auto dry = cluster_->run_model(ask);
  ASSERT_TRUE(dry && dry->plan);
  std::string left_out;
  for (const auto& l : dry->left_out) left_out += l.reason + "\n";
  EXPECT_EQ(dry->plan->stages.size(), cluster_->members.size()) << left_out;

  // A hand-off comes two checks (two seconds) after the load is seen; none comes in fifteen.
  std::vector<std::string> changes;
  for (auto until = steady_clock::now() + 15s; steady_clock::now() < until;) {
    auto plan = plan_now();
    if (plan && plan->version != before->version) {
      changes.push_back(stages_text(*plan));
      break;
    }
    std::this_thread::sleep_for(500ms);
  }
  EXPECT_TRUE(changes.empty()) << "the plan moved layers within the computer: "
                               << stages_text(*before) << " became " << changes.front();
  test_support::HttpAnswer answer =
      cluster_->http(cluster_->members[0], "/v1/chat/completions", kHello, {}, 120s);
  EXPECT_EQ(answer.status, 200) << answer.body;
}

TEST_F(OwnerOfTheComputer, AHeadWhoseOwnerPausesItIsPlannedOutWithinSeconds) {
  const auto before = plan_now();
  ASSERT_TRUE(before && !before->stages.empty());
  const std::string head = node_hex(before->stages.front().node);
  auto paused = std::ranges::find_if(
      cluster_->members, [&](const ServeMember& m) { return cluster_->node_id(m) == head; });
  ASSERT_NE(paused, cluster_->members.end()) << "no member is the head " << head;
  ASSERT_TRUE(cluster_->set_budget(*paused, budget(true)));
  // The pause is seen within a second, two checks strike the head, and its backup takes over: a
  // recovery of a few seconds, given ten.
  std::optional<v1::PlacementPlan> after;
  EXPECT_TRUE(eventually(
      [&] {
        after = plan_now();
        return after && after->version > before->version && !names(*after, head);
      },
      10s))
      << stages_text(*before) << " is still "
      << (after ? stages_text(*after) : std::string("unknown"));
  const ServeMember& asked =
      paused == cluster_->members.begin() ? cluster_->members[1] : cluster_->members[0];
  test_support::HttpAnswer answer;
  EXPECT_TRUE(eventually(
      [&] {
        answer = cluster_->http(asked, "/v1/chat/completions", kHello, {}, 60s);
        return answer.status == 200;
      },
      120s))
      << answer.status << " " << answer.body;
  EXPECT_NE(answer.body.find("Hello there, friend."), std::string::npos) << answer.body;
}

// A member in a PID namespace of its own, as in a container: its process table lists itself alone
// (and its engine), while the processors' counters are the whole computer's. The owner's programs
// outside are still its owner's load.
TEST(OwnerOfAContainer, AMemberInAPidNamespaceReadsTheOwnersLoad) {
  test_support::TempFolder tmp;
  ServeCluster::Settings settings;
  settings.node = TAVRIN_NODE_BIN;
  settings.folder = tmp.path;
  settings.names = {"a"};
  settings.env = test_support::member_env(tmp.path, {"TAVRIN_LOG_FILTER=info"});
  settings.launcher = {"/usr/bin/unshare", "--pid", "--fork", "--mount-proc", "--kill-child"};
  ServeCluster cluster(std::move(settings));
  ASSERT_TRUE(cluster.make("Contained"));
  ASSERT_TRUE(cluster.serve_all());
  ServeMember& member = cluster.members.front();
  // The member itself, as the namespace's first process, below the launcher.
  const auto inside = test_support::children_named(member.serve->pid(), "tavrin-node");
  EXPECT_EQ(inside.size(), 1u) << "the member does not run in a namespace of its own";
  {
    BusyOwner owner;
    std::string loads;
    EXPECT_TRUE(eventually(
        [&] {
          auto snapshot = cluster.cluster_of(member);
          if (!snapshot || snapshot->telemetry.empty()) return false;
          loads = std::to_string(snapshot->telemetry.front().owner_cpu_load);
          return snapshot->telemetry.front().owner_cpu_load >= 0.5f;
        },
        30s))
        << "the member read no owner's load: " << loads << "\n"
        << cluster.tails();
  }
  // The launcher passes no signal on: Ctrl-C goes to the member itself.
  for (pid_t pid : inside) ::kill(pid, SIGINT);
  cluster.stop_all();
}

}  // namespace
}  // namespace tavrin

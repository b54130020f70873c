// Members that fail under a running cluster: four `serve` members on loopback, made from the command
// line as a person makes them, run a small model over three of them and keep the fourth's data
// folder on a small file system of its own. Members are killed and paused mid-answer, the leader is
// killed, a disk fills and a crowd asks at once, one fault after another on the one cluster; each
// time the answers end cleanly and the cluster goes on answering.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/mount.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "tavrin/test_support/fixture_model.hpp"
#include "tavrin/test_support/program.hpp"
#include "tavrin/test_support/serve_cluster.hpp"
#include "tavrin/test_support/temp_folder.hpp"

namespace tavrin {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono;
using test_support::Program;
using test_support::ServeCluster;
using test_support::ServeMember;

constexpr const char* kHello = R"({"messages":[{"role":"user","content":"Say hello."}],"max_tokens":16})";
constexpr const char* kLong =
    R"({"messages":[{"role":"user","content":"Tell a long story."}],"max_tokens":2000,"stream":true})";

class ClusterFaults : public ::testing::Test {
 public:
  static void SetUpTestSuite() {
    tmp_ = new test_support::TempFolder();
    const char* path = std::getenv("PATH");
    ServeCluster::Settings settings;
    settings.node = TAVRIN_NODE_BIN;
    settings.folder = tmp_->path;
    settings.names = {"a", "b", "c", "d"};
    settings.env = {"HOME=" + (tmp_->path / "home").string(), "PATH=" + std::string(path ? path : "/usr/bin:/bin"),
                    "ASAN_OPTIONS=detect_leaks=0", "TAVRIN_LOG_FILTER=info",
                    "TAVRIN_ENGINE=" + std::string(TAVRIN_ENGINE_BIN_DIR) + "/tavrin-engine"};
    cluster_ = new ServeCluster(std::move(settings));
    // The last member keeps its data on a file system of its own, which the test fills.
    small_disk_ = new fs::path(cluster_->members.back().data);
    fs::create_directories(*small_disk_);
    ASSERT_EQ(::mount("tavrin-test", small_disk_->c_str(), "tmpfs", 0, "size=48m"), 0)
        << "a small file system for the full disk: " << std::strerror(errno);
    ASSERT_TRUE(cluster_->make("Faults"));
    fixture_ = new test_support::FixtureModel(6, 7);
    ASSERT_TRUE(cluster_->add_model(fixture_->model));
    ASSERT_TRUE(cluster_->serve_all());
    // The model runs on the first three: the fourth offers nothing.
    for (std::size_t i = 0; i < 3; ++i)
      ASSERT_TRUE(cluster_->set_budget(member(i), std::uint64_t{1} << 30, 1)) << member(i).name;
    ASSERT_TRUE(cluster_->set_budget(member(3), 0, 1));
    ASSERT_TRUE(run_on_three());
  }

  static void TearDownTestSuite() {
    if (cluster_) cluster_->stop_all();
    if (small_disk_) ::umount2(small_disk_->c_str(), MNT_DETACH);
    delete small_disk_;
    small_disk_ = nullptr;
    delete cluster_;
    cluster_ = nullptr;
    delete fixture_;
    fixture_ = nullptr;
    delete tmp_;
    tmp_ = nullptr;
  }

  // The model placed on the members that offer memory, and a first question answered.
  static ::testing::AssertionResult run_on_three() {
    v1::RunModelRequest r;
    r.model = "model";
    std::optional<v1::RunModelResponse> plan;
    for (auto until = steady_clock::now() + 120s; steady_clock::now() < until;) {
      r.dry_run = true;
      plan = cluster_->run_model(r);
      if (plan && plan->plan && plan->plan->stages.size() >= 2) break;
      std::this_thread::sleep_for(1s);
    }
    if (!plan || !plan->plan || plan->plan->stages.size() < 2)
      return ::testing::AssertionFailure() << "no plan over the members: " << cluster_->tails();
    r.dry_run = false;
    if (!cluster_->run_model(r)) return ::testing::AssertionFailure() << "RunModel failed";
    const auto a = answered_within(member(0), 300s);
    if (a.status != 200) return ::testing::AssertionFailure() << "no answer: " << a.body << cluster_->tails();
    return ::testing::AssertionSuccess();
  }

  static ServeMember& member(std::size_t i) { return cluster_->members.at(i); }
  static ServeMember* with_role(std::string_view role, const ServeMember* other_than = nullptr) {
    for (auto& m : cluster_->members)
      if (&m != other_than && m.serve && m.serve->running() && ServeCluster::raft_role(m) == role) return &m;
    return nullptr;
  }
  // A member whose last plan line names a stage of the ring, not its head.
  static ServeMember* a_stage() {
    for (auto& m : cluster_->members) {
      if (!m.serve || !m.serve->running()) continue;
      m.serve->pump_now();
      const auto stage = m.serve->err.rfind(": stage ["), head = m.serve->err.rfind(": head [");
      if (stage != std::string::npos && (head == std::string::npos || head < stage)) return &m;
    }
    return nullptr;
  }
  static ServeMember* the_head() {
    for (auto& m : cluster_->members) {
      if (!m.serve || !m.serve->running()) continue;
      m.serve->pump_now();
      const auto stage = m.serve->err.rfind(": stage ["), head = m.serve->err.rfind(": head [");
      if (head != std::string::npos && (stage == std::string::npos || stage < head)) return &m;
    }
    return nullptr;
  }
  static test_support::HttpAnswer answered_within(const ServeMember& m, seconds limit) {
    test_support::HttpAnswer a;
    for (auto until = steady_clock::now() + limit; steady_clock::now() < until;) {
      a = cluster_->http(m, "/v1/chat/completions", kHello, {}, 60s);
      if (a.status == 200) return a;
      std::this_thread::sleep_for(500ms);
    }
    return a;
  }

  // A long streamed answer asked of `at`, under way.
  struct Running {
    Program curl;
    fs::path out;
  };
  static Running long_answer_under_way(const ServeMember& at) {
    static int n = 0;
    const fs::path out = tmp_->path / ("long-" + std::to_string(++n) + ".out");
    Running r{cluster_->http_started(at, "/v1/chat/completions", kLong, out, 600s), out};
    for (auto until = steady_clock::now() + 60s; steady_clock::now() < until;) {
      if (test_support::read_all(out).find("data: ") != std::string::npos) break;
      std::this_thread::sleep_for(50ms);
    }
    return r;
  }

  static test_support::TempFolder* tmp_;
  static ServeCluster* cluster_;
  static test_support::FixtureModel* fixture_;
  static fs::path* small_disk_;
};

test_support::TempFolder* ClusterFaults::tmp_ = nullptr;
ServeCluster* ClusterFaults::cluster_ = nullptr;
test_support::FixtureModel* ClusterFaults::fixture_ = nullptr;
fs::path* ClusterFaults::small_disk_ = nullptr;

// The fault `sig` on a stage's member while a long answer runs on the head: the stream ends within
// 2 s with its error and its proper end, and a question asked 10 s later is answered.
void a_stage_lost_mid_answer_ends_the_answer(int sig) {
  ServeMember* stage = ClusterFaults::a_stage();
  ServeMember* head = ClusterFaults::the_head();
  ASSERT_TRUE(stage && head) << ClusterFaults::cluster_->tails();
  auto running = ClusterFaults::long_answer_under_way(*head);
  const auto at = steady_clock::now();
  stage->serve->signal(sig);
  running.curl.finish(60s);
  const auto ended = duration_cast<milliseconds>(steady_clock::now() - at);
  const std::string body = test_support::read_all(running.out);
  EXPECT_LE(ended, 2000ms) << "the stream ended " << ended.count() << " ms after the fault";
  EXPECT_NE(body.find("\"error\""), std::string::npos) << body.substr(body.size() > 1500 ? body.size() - 1500 : 0);
  EXPECT_NE(body.rfind("data: [DONE]"), std::string::npos) << "the stream did not end as a stream ends";
  std::this_thread::sleep_for(10s);
  const auto next = ClusterFaults::cluster_->http(*head, "/v1/chat/completions", kHello, {}, 60s);
  EXPECT_EQ(next.status, 200) << next.body << "\n" << ClusterFaults::cluster_->tails();
  // The member comes back and catches up: it shows the plan the others show.
  if (sig == SIGSTOP) {
    stage->serve->signal(SIGCONT);
  } else {
    stage->serve->finish(10s);
    ASSERT_TRUE(ClusterFaults::cluster_->serve(*stage));
  }
  const auto plan_of = [](const ServeMember& m) -> std::uint64_t {
    auto c = ClusterFaults::cluster_->cluster_of(m);
    return c && !c->plans.empty() ? c->plans.back().version : 0;
  };
  bool caught_up = false;
  for (auto until = steady_clock::now() + 60s; !caught_up && steady_clock::now() < until;) {
    caught_up = plan_of(*stage) != 0 && plan_of(*stage) == plan_of(*head);
    if (!caught_up) std::this_thread::sleep_for(500ms);
  }
  EXPECT_TRUE(caught_up) << ClusterFaults::cluster_->tails();
}

void a_paused_member_resumed_leaves_the_leader_be() {
  ServeMember* leader = ClusterFaults::with_role("leader");
  ASSERT_TRUE(leader) << ClusterFaults::cluster_->tails();
  ServeMember* follower = ClusterFaults::with_role("follower", leader);
  ASSERT_TRUE(follower);
  follower->serve->signal(SIGSTOP);
  std::this_thread::sleep_for(20s);
  follower->serve->signal(SIGCONT);
  std::this_thread::sleep_for(6s);
  EXPECT_EQ(ServeCluster::raft_role(*leader), "leader") << ClusterFaults::cluster_->tails();
  EXPECT_EQ(ClusterFaults::with_role("leader"), leader);
}

void a_killed_leader_is_followed_by_another() {
  ServeMember* leader = ClusterFaults::with_role("leader");
  ASSERT_TRUE(leader) << ClusterFaults::cluster_->tails();
  leader->serve->signal(SIGKILL);
  leader->serve->finish(10s);
  std::this_thread::sleep_for(10s);
  ServeMember* asked = nullptr;
  for (auto& m : ClusterFaults::cluster_->members)
    if (&m != leader && m.serve && m.serve->running()) asked = &m;
  ASSERT_TRUE(asked);
  const auto next = ClusterFaults::cluster_->http(*asked, "/v1/chat/completions", kHello, {}, 60s);
  EXPECT_EQ(next.status, 200) << next.body << "\n" << ClusterFaults::cluster_->tails();
  EXPECT_TRUE(ClusterFaults::cluster_->rename(*asked, "Faults after the leader")) << ClusterFaults::cluster_->tails();
  ASSERT_TRUE(ClusterFaults::cluster_->serve(*leader));
  bool caught_up = false;
  for (auto until = steady_clock::now() + 60s; !caught_up && steady_clock::now() < until;) {
    auto c = ClusterFaults::cluster_->cluster_of(*leader);
    caught_up = c && c->name == "Faults after the leader";
    if (!caught_up) std::this_thread::sleep_for(500ms);
  }
  EXPECT_TRUE(caught_up) << ClusterFaults::cluster_->tails();
}

void a_full_disk_is_said_and_recovers() {
  ServeMember& small = ClusterFaults::member(3);
  const fs::path filler = *ClusterFaults::small_disk_ / "filler";
  {
    std::ofstream out(filler, std::ios::binary);
    const std::string block(1 << 20, 'x');
    while (out.write(block.data(), static_cast<std::streamsize>(block.size()))) {
    }
  }
  // Changes go on being committed by the others meanwhile.
  for (int i = 0; i < 5; ++i)
    EXPECT_TRUE(ClusterFaults::cluster_->rename(ClusterFaults::member(0), "Faults, full " + std::to_string(i)));
  EXPECT_TRUE(small.serve->wait_for("the disk is full", 60s)) << ClusterFaults::cluster_->tails();
  fs::remove(filler);
  bool caught_up = false;
  for (auto until = steady_clock::now() + 60s; !caught_up && steady_clock::now() < until;) {
    auto c = ClusterFaults::cluster_->cluster_of(small);
    caught_up = c && c->name == "Faults, full 4";
    if (!caught_up) std::this_thread::sleep_for(500ms);
  }
  EXPECT_TRUE(caught_up) << "the member did not catch up once its disk had room\n" << ClusterFaults::cluster_->tails();
}

void a_crowd_through_a_member_that_is_not_the_head_is_answered() {
  ServeMember* through = nullptr;
  ServeMember* head = ClusterFaults::the_head();
  for (auto& m : ClusterFaults::cluster_->members)
    if (&m != head && m.serve && m.serve->running()) through = &m;
  ASSERT_TRUE(through);
  std::vector<std::future<test_support::HttpAnswer>> asked;
  for (int i = 0; i < 64; ++i)
    asked.push_back(std::async(std::launch::async, [through] {
      return ClusterFaults::cluster_->http(*through, "/v1/chat/completions", kHello, {}, 240s);
    }));
  int answered = 0, refused = 0;
  for (auto& f : asked) {
    const auto a = f.get();
    if (a.status == 200) {
      ++answered;
    } else if (a.status == 429 || a.status == 503) {
      ++refused;
    } else {
      ADD_FAILURE() << "a question lost: " << a.status << " " << a.body;
    }
  }
  EXPECT_EQ(answered + refused, 64);
  EXPECT_GT(answered, 0);
}

// One cluster takes every fault in turn: starting it takes minutes.
TEST_F(ClusterFaults, FourMembersKeepAnsweringThroughTheirFaults) {
  {
    SCOPED_TRACE("a crowd at once");
    a_crowd_through_a_member_that_is_not_the_head_is_answered();
  }
  {
    SCOPED_TRACE("a stage killed mid-answer");
    a_stage_lost_mid_answer_ends_the_answer(SIGKILL);
  }
  {
    SCOPED_TRACE("a stage paused mid-answer");
    a_stage_lost_mid_answer_ends_the_answer(SIGSTOP);
  }
  {
    SCOPED_TRACE("a paused member resumed");
    a_paused_member_resumed_leaves_the_leader_be();
  }
  {
    SCOPED_TRACE("the leader killed");
    a_killed_leader_is_followed_by_another();
  }
  {
    SCOPED_TRACE("a full disk");
    a_full_disk_is_said_and_recovers();
  }
  cluster_->stop_all();
  for (auto& m : cluster_->members)
    if (m.serve) EXPECT_FALSE(m.serve->running()) << m.name << " did not stop";
  if (HasFailure()) std::cerr << cluster_->tails();
}

}  // namespace
}  // namespace tavrin

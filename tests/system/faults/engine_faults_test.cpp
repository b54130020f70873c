// Engines that fail under a running cluster: three `serve` members on loopback, made from the
// command line as a person makes them, run a small model over all three, held to two processors
// as a small computer would be; their engines are killed, stopped, starved and handed a damaged
// window, and the cluster must go on answering each time without a restart of its members.
#include <gtest/gtest.h>

#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <sys/socket.h>
#include <netinet/in.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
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
constexpr const char* kStreamed =
    R"({"messages":[{"role":"user","content":"Count to ten."}],"max_tokens":24,"stream":true})";

// The first two processors this test may run on: the members are held to them.
std::vector<int> two_processors() {
  cpu_set_t set;
  CPU_ZERO(&set);
  std::vector<int> out;
  if (::sched_getaffinity(0, sizeof set, &set) != 0) return out;
  for (int i = 0; i < CPU_SETSIZE && out.size() < 2; ++i)
    if (CPU_ISSET(i, &set)) out.push_back(i);
  return out;
}

// Work that takes the given processors now and then, at the idle class of the scheduler so that
// it takes no time that anything else wants: the members read it as the computer's other work
// coming and going, and fit their engines' threads to what it leaves free.
class ComingAndGoingWork {
 public:
  ComingAndGoingWork(std::vector<int> processors, milliseconds period) {
    for (int cpu : processors)
      threads_.emplace_back([this, cpu, period] {
        cpu_set_t set;
        CPU_ZERO(&set);
        CPU_SET(cpu, &set);
        ::pthread_setaffinity_np(::pthread_self(), sizeof set, &set);
        sched_param none{};
        ::pthread_setschedparam(::pthread_self(), SCHED_IDLE, &none);
        // All of them at once, so that what the members read swings from none free to all.
        while (!stop_) {
          const auto now = steady_clock::now().time_since_epoch();
          const bool busy = (now / period) % 2 == 0;
          if (!busy) std::this_thread::sleep_for(10ms);
        }
      });
  }
  ~ComingAndGoingWork() {
    stop_ = true;
    for (auto& t : threads_) t.join();
  }

 private:
  std::atomic<bool> stop_{false};
  std::vector<std::thread> threads_;
};

class EngineFaults : public ::testing::Test {
 public:
  static void SetUpTestSuite() {
    tmp_ = new test_support::TempFolder();
    const char* path = std::getenv("PATH");
    ServeCluster::Settings settings;
    settings.node = TAVRIN_NODE_BIN;
    settings.folder = tmp_->path;
    settings.env = {"HOME=" + (tmp_->path / "home").string(), "PATH=" + std::string(path ? path : "/usr/bin:/bin"),
                    "ASAN_OPTIONS=detect_leaks=0",
                    "TAVRIN_ENGINE=" + std::string(TAVRIN_ENGINE_BIN_DIR) + "/tavrin-engine"};
    const auto cpus = two_processors();
    ASSERT_FALSE(cpus.empty());
    std::string list;
    for (int c : cpus) list += (list.empty() ? "" : ",") + std::to_string(c);
    settings.launcher = {"/usr/bin/taskset", "-c", list};
    cpus_ = new std::vector<int>(cpus);
    cluster_ = new ServeCluster(std::move(settings));
    ASSERT_TRUE(cluster_->make("Faults"));
    fixture_ = new test_support::FixtureModel(6, 7);
    ASSERT_TRUE(cluster_->add_model(fixture_->model));
    ASSERT_TRUE(cluster_->serve_all());
    for (const auto& m : cluster_->members) ASSERT_TRUE(cluster_->set_budget(m, std::uint64_t{1} << 30, 2)) << m.name;
    ASSERT_TRUE(cluster_->run_on_every_member("model", kHello));
  }

  static void TearDownTestSuite() {
    if (cluster_) cluster_->stop_all();
    delete cluster_;
    cluster_ = nullptr;
    delete fixture_;
    fixture_ = nullptr;
    delete cpus_;
    cpus_ = nullptr;
    delete tmp_;
    tmp_ = nullptr;
  }

  static ServeMember& member(std::size_t i) { return cluster_->members.at(i); }
  // A member that runs a stage of the ring but not its head: its engine's loss breaks every answer.
  static ServeMember& a_stage() {
    for (auto& m : cluster_->members) {
      m.serve->pump_now();
      if (m.serve->err.find(": stage [") != std::string::npos) return m;
    }
    return member(1);
  }
  static std::vector<pid_t> engines_of(ServeMember& m) {
    return test_support::children_named(m.serve->pid(), "tavrin-engine");
  }
  // Waits for a member's ring engine other than `old` to run.
  static std::optional<pid_t> new_engine(ServeMember& m, pid_t old, seconds limit) {
    for (auto until = steady_clock::now() + limit; steady_clock::now() < until;) {
      for (pid_t e : engines_of(m))
        if (e != old) return e;
      std::this_thread::sleep_for(200ms);
    }
    return std::nullopt;
  }
  // Asks until a question is answered, for at most `limit`: the members may be placing the model
  // again meanwhile.
  static test_support::HttpAnswer answered_within(seconds limit) {
    test_support::HttpAnswer a;
    for (auto until = steady_clock::now() + limit; steady_clock::now() < until;) {
      a = cluster_->http(member(0), "/v1/chat/completions", kHello, {}, 120s);
      if (a.status == 200) return a;
      std::this_thread::sleep_for(1s);
    }
    return a;
  }

  // A long streamed answer that is under way; the fault comes while it runs.
  struct Running {
    Program curl;
    fs::path out;
  };
  static Running long_answer_under_way() {
    static int n = 0;
    const fs::path out = tmp_->path / ("long-" + std::to_string(++n) + ".out");
    Running r{cluster_->http_started(member(0), "/v1/chat/completions", kLong, out, 600s), out};
    for (auto until = steady_clock::now() + 60s; steady_clock::now() < until;) {
      if (test_support::read_all(out).find("data: ") != std::string::npos) break;
      std::this_thread::sleep_for(50ms);
    }
    return r;
  }

  // The fault `act` on the engine of a stage while a long answer runs: the answer ends, the stage's
  // engine is replaced by a new one, and the cluster answers again.
  static void the_answer_ends_and_the_engine_comes_back(int sig, seconds answer_ends_within) {
    ServeMember& stage = a_stage();
    const auto engines = engines_of(stage);
    ASSERT_EQ(engines.size(), 1u) << stage.name << "\n" << cluster_->tails();
    const pid_t engine = engines.front();
    Running running = long_answer_under_way();
    ASSERT_NE(test_support::read_all(running.out).find("data: "), std::string::npos) << "the answer did not begin";
    const auto at = steady_clock::now();
    ASSERT_EQ(::kill(engine, sig), 0);
    running.curl.finish(answer_ends_within + 30s);
    const auto ended = duration_cast<milliseconds>(steady_clock::now() - at);
    EXPECT_LE(ended, answer_ends_within) << test_support::read_all(running.out).substr(0, 2000);
    const std::string body = test_support::read_all(running.out);
    EXPECT_NE(body.find("\"error\""), std::string::npos) << "the answer cut off by the fault told no error: "
                                                            << body.substr(body.size() > 2000 ? body.size() - 2000 : 0);
    // The stopped engine is gone, a new one runs in its place, and the cluster answers.
    for (auto until = steady_clock::now() + 10s; test_support::process_runs(engine) && steady_clock::now() < until;)
      std::this_thread::sleep_for(100ms);
    EXPECT_FALSE(test_support::process_runs(engine)) << "the engine " << engine << " still runs";
    const auto replaced = new_engine(stage, engine, 120s);
    EXPECT_TRUE(replaced) << cluster_->tails();
    const auto next = answered_within(180s);
    EXPECT_EQ(next.status, 200) << next.body << "\n" << cluster_->tails();
    if (replaced) EXPECT_TRUE(test_support::process_runs(*replaced));
  }

  static test_support::TempFolder* tmp_;
  static ServeCluster* cluster_;
  static test_support::FixtureModel* fixture_;
  static std::vector<int>* cpus_;
};

test_support::TempFolder* EngineFaults::tmp_ = nullptr;
ServeCluster* EngineFaults::cluster_ = nullptr;
test_support::FixtureModel* EngineFaults::fixture_ = nullptr;
std::vector<int>* EngineFaults::cpus_ = nullptr;

// Whether a descriptor's target is one of the node's: a socket, or a file of its data folder that is
// not a model file (the state, Raft and blob stores' files, their locks).
bool a_handle_of_the_node(const std::string& target, const fs::path& data) {
  if (target.starts_with("socket:")) return true;
  if (!target.starts_with(data.string() + "/")) return false;
  return !target.ends_with(".gguf") && target.find("/blobs/") == std::string::npos;
}

void engines_hold_no_handle_of_their_node() {
  for (auto& m : EngineFaults::cluster_->members) {
    const auto engines = EngineFaults::engines_of(m);
    ASSERT_FALSE(engines.empty()) << m.name << " runs no engine";
    for (pid_t e : engines) {
      const auto held = test_support::open_descriptors(e);
      EXPECT_FALSE(held.empty()) << "the descriptors of " << e << " could not be read";
      for (const auto& target : held) EXPECT_FALSE(a_handle_of_the_node(target, m.data)) << m.name << ": " << target;
    }
  }
}

void answers_go_on_while_the_free_processors_change() {
  ComingAndGoingWork work(*EngineFaults::cpus_, 400ms);
  for (int i = 0; i < 20; ++i) {
    const auto a = EngineFaults::cluster_->http(EngineFaults::member(0), "/v1/chat/completions", kStreamed, {}, 120s);
    ASSERT_EQ(a.status, 200) << "question " << i << ": " << a.body << "\n" << EngineFaults::cluster_->tails();
    ASSERT_NE(a.body.find("data: [DONE]"), std::string::npos) << "question " << i << ": " << a.body;
  }
}

// Whether this process can bind the port now, over UDP or TCP.
bool can_bind(unsigned short port, bool tcp) {
  const int fd = ::socket(AF_INET, tcp ? SOCK_STREAM : SOCK_DGRAM, 0);
  if (fd < 0) return false;
  sockaddr_in at{};
  at.sin_family = AF_INET;
  at.sin_port = htons(port);
  at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const bool bound = ::bind(fd, reinterpret_cast<const sockaddr*>(&at), sizeof at) == 0;
  ::close(fd);
  return bound;
}

void a_killed_member_takes_its_engines_and_starts_again() {
  ServeMember& m = EngineFaults::member(2);
  const auto engines = EngineFaults::engines_of(m);
  ASSERT_FALSE(engines.empty()) << m.name << " runs no engine";
  const auto at = steady_clock::now();
  m.serve->signal(SIGKILL);
  // Its engines write to the same standard error, which ends when the last of them has gone.
  EXPECT_EQ(m.serve->finish(10s), 128 + SIGKILL);
  for (pid_t e : engines)
    while (test_support::process_runs(e) && steady_clock::now() - at < 10s) std::this_thread::sleep_for(50ms);
  const auto gone = duration_cast<milliseconds>(steady_clock::now() - at);
  for (pid_t e : engines) EXPECT_FALSE(test_support::process_runs(e)) << "the engine " << e << " outlived its node";
  EXPECT_LE(gone, 2500ms) << "the engines outlived their node by that long";
  EXPECT_TRUE(can_bind(m.peer, false)) << "the peer port is still held";
  EXPECT_TRUE(can_bind(m.api, true)) << "the control API's port is still held";
  ASSERT_TRUE(EngineFaults::cluster_->serve(m));
  const auto next = EngineFaults::answered_within(180s);
  EXPECT_EQ(next.status, 200) << next.body << "\n" << EngineFaults::cluster_->tails();
}

// One cluster takes every fault in turn: starting it takes minutes.
TEST_F(EngineFaults, ThreeMembersKeepAnsweringThroughTheirEnginesFaults) {
  {
    SCOPED_TRACE("the engines' handles");
    engines_hold_no_handle_of_their_node();
  }
  {
    SCOPED_TRACE("the free processors changing between steps");
    answers_go_on_while_the_free_processors_change();
  }
  {
    SCOPED_TRACE("an engine killed mid-answer");
    the_answer_ends_and_the_engine_comes_back(SIGKILL, 15s);
  }
  {
    SCOPED_TRACE("an engine stopped mid-answer");
    the_answer_ends_and_the_engine_comes_back(SIGSTOP, 90s);
  }
  {
    SCOPED_TRACE("a member killed");
    a_killed_member_takes_its_engines_and_starts_again();
  }
  if (HasFailure()) std::cerr << cluster_->tails();
}

}  // namespace
}  // namespace tavrin

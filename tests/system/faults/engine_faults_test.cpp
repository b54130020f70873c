// Engines that fail under a running cluster: three `serve` members on loopback, made from the
// command line as a person makes them, run a small model over all three, held to two processors
// as a small computer would be; their engines are killed, stopped, starved and handed a damaged
// window, and the cluster must go on answering each time without a restart of its members.
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <charconv>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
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

constexpr const char* kHello =
    R"({"messages":[{"role":"user","content":"Say hello."}],"max_tokens":16})";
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
    ServeCluster::Settings settings;
    settings.node = TAVRIN_NODE_BIN;
    settings.folder = tmp_->path;
    settings.env = test_support::member_env(
        tmp_->path, {"TAVRIN_ENGINE=" + std::string(TAVRIN_ENGINE_BIN_DIR) + "/tavrin-engine"});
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
    for (const auto& m : cluster_->members)
      ASSERT_TRUE(cluster_->set_budget(m, std::uint64_t{1} << 30, 2)) << m.name;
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
      if (!m.serve || !m.serve->running()) continue;
      m.serve->pump_now();
      const auto stage = m.serve->err.rfind(": stage ["), head = m.serve->err.rfind(": head [");
      if (stage != std::string::npos && (head == std::string::npos || head < stage) &&
          !engines_of(m).empty())
        return m;
    }
    return member(1);
  }
  static std::vector<pid_t> engines_of(ServeMember& m) {
    return test_support::children_named(m.serve->pid(), "tavrin-engine");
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

  // The deadline of a step that the member told in its log past `from`, as it stopped an engine
  // that let it pass ("the engine did not answer within 31 s and was stopped").
  static std::optional<seconds> deadline_told(const std::string& log, std::size_t from) {
    constexpr std::string_view kTold = "the engine did not answer within ";
    const auto at = log.find(kTold, from > log.size() ? 0 : from);
    if (at == std::string::npos) return std::nullopt;
    const char* begin = log.data() + at + kTold.size();
    double value = 0;
    const auto [end, ec] = std::from_chars(begin, log.data() + log.size(), value);
    if (ec != std::errc{} || end == begin) return std::nullopt;
    return seconds(static_cast<std::int64_t>(std::ceil(value)));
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
    stage.serve->pump_now();
    const std::size_t logged = stage.serve->err.size();
    Running running = long_answer_under_way();
    ASSERT_NE(test_support::read_all(running.out).find("data: "), std::string::npos)
        << "the answer did not begin";
    const auto at = steady_clock::now();
    ASSERT_EQ(::kill(engine, sig), 0);
    running.curl.finish(answer_ends_within + 30s);
    const auto ended = duration_cast<milliseconds>(steady_clock::now() - at);
    EXPECT_LE(ended, answer_ends_within) << test_support::read_all(running.out).substr(0, 2000);
    const std::string body = test_support::read_all(running.out);
    EXPECT_NE(body.find("\"error\""), std::string::npos)
        << "the answer cut off by the fault told no error: "
        << body.substr(body.size() > 2000 ? body.size() - 2000 : 0);
    // The engine is gone: a killed one at once; a stopped one once the step it holds outlasts the
    // member's deadline for a step, which comes from the device's measured speed (a busy computer
    // of two processors measures slow and waits longer), and which the member tells as it stops the
    // engine. The answer may have ended before that, when the ring gave up on the stage first.
    std::optional<seconds> deadline;
    const bool gone_or_told = stage.serve->wait_until(
        [&] {
          deadline = deadline_told(stage.serve->err, logged);
          return deadline || !test_support::process_runs(engine);
        },
        sig == SIGKILL ? 10s : 120s);
    const auto ended_after = duration_cast<milliseconds>(steady_clock::now() - at);
    EXPECT_TRUE(gone_or_told) << "the engine " << engine << " still runs";
    if (deadline)
      EXPECT_LE(ended_after, *deadline + 10s)
          << "the member stopped its engine past its deadline of " << deadline->count() << " s";
    for (auto until = steady_clock::now() + 10s;
         test_support::process_runs(engine) && steady_clock::now() < until;)
      std::this_thread::sleep_for(100ms);
    EXPECT_FALSE(test_support::process_runs(engine)) << "the engine " << engine << " still runs";
    // The member started its engine again (the leader may meanwhile have handed its window to a
    // backup), and the cluster answers.
    const bool back = stage.serve->wait_until(
        [&] {
          return stage.serve->err.find("the engine is back",
                                       stage.serve->err.size() > logged ? logged : 0) !=
                 std::string::npos;
        },
        120s);
    EXPECT_TRUE(back) << cluster_->tails();
    const auto back_after = duration_cast<milliseconds>(steady_clock::now() - at);
    const auto next = answered_within(180s);
    EXPECT_EQ(next.status, 200) << next.body << "\n" << cluster_->tails();
    std::cout << "signal " << sig << " on the engine of " << stage.name
              << ": the answer ended after " << ended.count() << " ms, the engine was back after "
              << back_after.count() << " ms, the next question was answered after "
              << duration_cast<milliseconds>(steady_clock::now() - at).count() << " ms\n";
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

// Whether a descriptor's target is one of the node's: a socket, or a file of its data folder that
// is not a model file (the state, Raft and blob stores' files, their locks).
bool a_handle_of_the_node(const std::string& target, const fs::path& data) {
  if (target.starts_with("socket:")) return true;
  if (!target.starts_with(data.string() + "/")) return false;
  return !target.ends_with(".gguf") && target.find("/blobs/") == std::string::npos;
}

void engines_hold_no_handle_of_their_node() {
  // Every engine that runs: a member whose owner looks busy on a crowded machine may have handed
  // its layers on, but one runs at least.
  std::size_t read = 0;
  for (auto& m : EngineFaults::cluster_->members) {
    const auto engines = EngineFaults::engines_of(m);
    read += engines.size();
    for (pid_t e : engines) {
      const auto held = test_support::open_descriptors(e);
      EXPECT_FALSE(held.empty()) << "the descriptors of " << e << " could not be read";
      for (const auto& target : held)
        EXPECT_FALSE(a_handle_of_the_node(target, m.data)) << m.name << ": " << target;
    }
  }
  EXPECT_GT(read, 0u) << "no member runs an engine";
}

void answers_go_on_while_the_free_processors_change() {
  ComingAndGoingWork work(*EngineFaults::cpus_, 400ms);
  for (int i = 0; i < 20; ++i) {
    const auto a = EngineFaults::cluster_->http(EngineFaults::member(0), "/v1/chat/completions",
                                                kStreamed, {}, 120s);
    ASSERT_EQ(a.status, 200) << "question " << i << ": " << a.body << "\n"
                             << EngineFaults::cluster_->tails();
    ASSERT_NE(a.body.find("data: [DONE]"), std::string::npos) << "question " << i << ": " << a.body;
  }
}

// Flips a byte of data in the middle of what the file holds (a window file holds its window's bytes
// and holes where the rest of the model would be); the offset flipped, none when it holds no data.
std::optional<std::uint64_t> flip_a_byte_of_data(const fs::path& file,
                                                 std::optional<std::uint64_t> at = std::nullopt) {
  std::fstream f(file, std::ios::in | std::ios::out | std::ios::binary);
  if (!f) return std::nullopt;
  if (!at) {
    // The blocks that hold data, and the middle one of them.
    std::vector<std::uint64_t> full;
    std::string block(1 << 16, '\0');
    for (std::uint64_t offset = 0;
         f.read(block.data(), static_cast<std::streamsize>(block.size())) || f.gcount() > 0;
         offset += block.size()) {
      const auto got = static_cast<std::size_t>(f.gcount());
      for (std::size_t i = 0; i < got; ++i)
        if (block[i] != 0) {
          full.push_back(offset + i);
          break;
        }
      if (got < block.size()) break;
    }
    if (full.size() < 3) return std::nullopt;
    at = full[full.size() / 2];
    f.clear();
  }
  char byte = 0;
  f.seekg(static_cast<std::streamoff>(*at));
  f.read(&byte, 1);
  byte = static_cast<char>(byte ^ 0x5a);
  f.seekp(static_cast<std::streamoff>(*at));
  f.write(&byte, 1);
  return f ? at : std::nullopt;
}

// A byte flipped in a stage's window file and in its stored copy of the model, then its engine
// stopped: the member starts it again, refuses both, fetches the bad part again and runs.
void a_window_with_a_flipped_byte_is_refused_and_fetched_again() {
  ServeMember& stage = EngineFaults::a_stage();
  std::optional<fs::path> window_file;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(stage.data / "models" / "run", ec))
    if (e.path().extension() == ".gguf") window_file = e.path();
  ASSERT_TRUE(window_file) << stage.name << " holds no window file";
  const auto at = flip_a_byte_of_data(*window_file);
  ASSERT_TRUE(at) << "no data in " << *window_file;
  const fs::path stored = stage.data / "models" / "data" / (window_file->stem().string() + ".data");
  if (fs::exists(stored)) EXPECT_TRUE(flip_a_byte_of_data(stored, at));
  stage.serve->pump_now();
  const std::size_t logged = stage.serve->err.size();
  const auto engines = EngineFaults::engines_of(stage);
  ASSERT_EQ(engines.size(), 1u);
  ASSERT_EQ(::kill(engines.front(), SIGKILL), 0);
  const auto said = [&](std::string_view text) {
    return stage.serve->wait_until(
        [&] { return stage.serve->err.find(text, logged) != std::string::npos; }, 120s);
  };
  EXPECT_TRUE(said("does not match the model's hash")) << EngineFaults::cluster_->tails();
  EXPECT_TRUE(said(fs::exists(stored) ? "refused, fetching it again"
                                      : "refused, written again from the store"))
      << EngineFaults::cluster_->tails();
  EXPECT_TRUE(said("the engine is back")) << EngineFaults::cluster_->tails();
  const auto next = EngineFaults::answered_within(180s);
  EXPECT_EQ(next.status, 200) << next.body << "\n" << EngineFaults::cluster_->tails();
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
    while (test_support::process_runs(e) && steady_clock::now() - at < 10s)
      std::this_thread::sleep_for(50ms);
  const auto gone = duration_cast<milliseconds>(steady_clock::now() - at);
  for (pid_t e : engines)
    EXPECT_FALSE(test_support::process_runs(e)) << "the engine " << e << " outlived its node";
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
    SCOPED_TRACE("a window with a flipped byte");
    a_window_with_a_flipped_byte_is_refused_and_fetched_again();
  }
  {
    SCOPED_TRACE("a member killed");
    a_killed_member_takes_its_engines_and_starts_again();
  }
  if (HasFailure()) std::cerr << cluster_->tails();
}

}  // namespace
}  // namespace tavrin

// Members that fail under a running cluster: three `serve` members on loopback, made from the
// command line as a person makes them, run a small model over all three with real engines. A crowd
// asks at once, the head's member is paused while questions come, a stage's member is killed and
// another paused mid-answer, a follower is paused for a while and the Raft leader is killed, one
// fault after another on the one cluster: each time the answers end cleanly, the cluster goes on
// answering and committing, and the member that comes back catches up. Each recovery's time is
// printed.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/types.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <iostream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "tavrin/network/identity.hpp"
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
constexpr const char* kLong =
    R"({"messages":[{"role":"user","content":"Tell a long story."}],"max_tokens":2000,"stream":true})";

long long ms_since(steady_clock::time_point from) {
  return duration_cast<milliseconds>(steady_clock::now() - from).count();
}

// Someone is at the computer: an administrator's change through its service goes ahead.
void confirm_presence(const ServeMember& m) {
  std::ofstream(m.data / "presence")
      << duration_cast<seconds>(system_clock::now().time_since_epoch()).count() << "\n";
}

// The term in a member's last line about its Raft role, 0 when it said none.
unsigned long long raft_term(ServeMember& m) {
  m.serve->pump_now();
  const auto at = m.serve->err.rfind("raft: ");
  if (at == std::string::npos) return 0;
  const auto term = m.serve->err.find("(term ", at);
  return term == std::string::npos ? 0
                                   : std::strtoull(m.serve->err.c_str() + term + 6, nullptr, 10);
}

class ClusterFaults : public ::testing::Test {
 public:
  static void SetUpTestSuite() {
    tmp_ = new test_support::TempFolder();
    auto settings =
        test_support::engine_member_settings(TAVRIN_NODE_BIN, tmp_->path, TAVRIN_ENGINE_BIN_DIR);
    cluster_ = new ServeCluster(std::move(settings));
    ASSERT_TRUE(cluster_->make("Faults"));
    fixture_ = new test_support::FixtureModel(6, 7);
    // Every member holds the whole model, as in a home where it was added on each computer: a plan
    // over the members left after any one of them goes can then run without the one that left.
    for (const auto& m : cluster_->members) {
      Program add = cluster_->node(m.data, {"model", "add", fixture_->model.string()});
      ASSERT_EQ(add.finish(120s), 0) << m.name << ": " << add.out << add.err;
    }
    ASSERT_TRUE(cluster_->serve_all());
    for (const auto& m : cluster_->members)
      ASSERT_TRUE(cluster_->set_budget(m, std::uint64_t{1} << 30, 2)) << m.name;
    // A second administrator, so that a change can be written while either of the two is down.
    confirm_presence(member(0));
    auto promote =
        cluster_->node(member(0).data, {"person", "member-" + member(1).name, "--role", "admin",
                                        "--api", "127.0.0.1:" + std::to_string(member(0).api)});
    ASSERT_EQ(promote.finish(60s), 0) << promote.err;
    ASSERT_TRUE(cluster_->run_on_every_member("model", kHello));
  }

  static void TearDownTestSuite() {
    // A member left paused by a failed case hears Ctrl-C only once resumed.
    if (cluster_)
      for (auto& m : cluster_->members)
        if (up(m)) signal_member(m, SIGCONT);
    if (cluster_) cluster_->stop_all();
    delete cluster_;
    cluster_ = nullptr;
    delete fixture_;
    fixture_ = nullptr;
    delete tmp_;
    tmp_ = nullptr;
  }

  static ServeMember& member(std::size_t i) { return cluster_->members.at(i); }
  static bool up(ServeMember& m) { return m.serve && m.serve->running(); }
  static std::vector<pid_t> engines_of(ServeMember& m) {
    return test_support::children_named(m.serve->pid(), "tavrin-engine");
  }

  // Which part of the ring a member's last line about the plan gives it.
  // A member's node id, from its key.
  static std::optional<NodeId> id_of(const ServeMember& m) {
    auto key = network::load_or_create_node_key(m.data / "node.key");
    if (!key) return std::nullopt;
    return key->id();
  }
  // The stages of the newest plan that the cluster agreed, as the first member up reads it: a
  // member's own log lines go stale once the leader hands its part on, the agreed plan does not.
  static std::vector<v1::Stage> agreed_stages() {
    for (auto& m : cluster_->members) {
      if (!up(m)) continue;
      auto snapshot = cluster_->cluster_of(m);
      if (!snapshot) continue;
      const auto newest =
          std::max_element(snapshot->plans.begin(), snapshot->plans.end(),
                           [](const auto& a, const auto& b) { return a.version < b.version; });
      return newest == snapshot->plans.end() ? std::vector<v1::Stage>{} : newest->stages;
    }
    return {};
  }
  // Whether the agreed plan puts `m` on a stage: the head's (the one from layer 0) or another.
  static bool on_a_stage(const ServeMember& m, bool head) {
    const auto id = id_of(m);
    if (!id) return false;
    for (const auto& stage : agreed_stages()) {
      if (!stage.node || (stage.layer_begin == 0) != head) continue;
      const auto& key = stage.node->ed25519_public_key;
      if (std::equal(key.begin(), key.end(), id->bytes.begin(), id->bytes.end())) return true;
    }
    return false;
  }
  static bool runs_the_head(ServeMember& m) { return on_a_stage(m, true); }
  static bool runs_a_stage(ServeMember& m) {
    return on_a_stage(m, false) && !engines_of(m).empty();
  }
  // A member that runs a stage of the ring but not its head, the first member last.
  static ServeMember* a_stage() {
    for (std::size_t i = cluster_->members.size(); i-- > 0;)
      if (up(member(i)) && runs_a_stage(member(i))) return &member(i);
    return nullptr;
  }
  static ServeMember* with_role(std::string_view role, const ServeMember* other_than = nullptr) {
    for (auto& m : cluster_->members)
      if (&m != other_than && up(m) && ServeCluster::raft_role(m) == role) return &m;
    return nullptr;
  }
  // The leader once the members agree: the one member up that says it leads, every other one up
  // following. A leader paused and resumed says it leads until it hears of the newer term.
  static ServeMember* settled_leader() {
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
  // A member that is up, other than `not_this`, preferring the first.
  static ServeMember& another(const ServeMember& not_this) {
    return &member(0) != &not_this && up(member(0)) ? member(0) : member(1);
  }

  // A computer lost at once, or paused: its service and its engines together.
  static void signal_member(ServeMember& m, int sig) {
    for (pid_t engine : engines_of(m)) ::kill(engine, sig);
    m.serve->signal(sig);
  }
  // Kills a member and waits until its engines are gone with it.
  static void kill_member(ServeMember& m) {
    const auto engines = engines_of(m);
    signal_member(m, SIGKILL);
    m.serve->finish(10s);
    EXPECT_TRUE(eventually(
        [&] { return std::none_of(engines.begin(), engines.end(), test_support::process_runs); },
        10s))
        << "an engine of " << m.name << " outlived it";
  }

  // A change committed through an administrator that is up: a new name, written again until the
  // change is committed (at most `limit`), as a person would try again.
  static std::optional<std::string> renamed(ServeMember& through, milliseconds limit) {
    const std::string name = "Faults " + std::to_string(++names_);
    const bool done = eventually(
        [&] {
          confirm_presence(through);
          return cluster_->rename(through, name);
        },
        limit);
    if (!done) return std::nullopt;
    return name;
  }
  // Whether a member comes to see the latest committed change.
  static bool sees(ServeMember& m, const std::string& name, milliseconds limit) {
    return eventually(
        [&] {
          auto c = cluster_->cluster_of(m);
          return c && c->name == name;
        },
        limit);
  }
  // A member that came back sees a change committed after its return.
  static void catches_up(ServeMember& m, steady_clock::time_point back) {
    const auto name = renamed(another(m), 60s);
    ASSERT_TRUE(name) << "no change committed with " << m.name << " back\n" << cluster_->tails();
    EXPECT_TRUE(sees(m, *name, 60s)) << m.name << " did not catch up\n" << cluster_->tails();
    std::cout << m.name << " caught up " << ms_since(back) << " ms after it came back\n";
  }

  // Asks `at` again at once until a question is answered (at most `limit`), as a client would that
  // gives up on a question after 10 s; the statuses of those that were not go to `failed`.
  static bool answered(ServeMember& at, milliseconds limit, std::vector<int>* failed = nullptr) {
    return eventually(
        [&] {
          const int status = cluster_->http(at, "/v1/chat/completions", kHello, {}, 10s).status;
          if (status != 200 && failed) failed->push_back(status);
          return status == 200;
        },
        limit);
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
    eventually([&] { return test_support::read_all(out).find("data: ") != std::string::npos; },
               60s);
    return r;
  }

  static test_support::TempFolder* tmp_;
  static ServeCluster* cluster_;
  static test_support::FixtureModel* fixture_;
  static int names_;
  static ServeMember* back_last_;  // the member that a fault took away and that came back last
};

test_support::TempFolder* ClusterFaults::tmp_ = nullptr;
ServeCluster* ClusterFaults::cluster_ = nullptr;
test_support::FixtureModel* ClusterFaults::fixture_ = nullptr;
int ClusterFaults::names_ = 0;
ServeMember* ClusterFaults::back_last_ = nullptr;

// 64 questions at once through a member that does not run the head: each is answered or refused for
// want of room (503 with a retry-after), none lost.
void a_crowd_through_a_member_that_is_not_the_head_is_answered_or_refused() {
  ServeMember* through = nullptr;
  for (auto& m : ClusterFaults::cluster_->members)
    if (ClusterFaults::up(m) && !ClusterFaults::runs_the_head(m)) through = &m;
  ASSERT_TRUE(through) << ClusterFaults::cluster_->tails();
  const auto at = steady_clock::now();
  std::vector<std::future<test_support::HttpAnswer>> asked;
  for (int i = 0; i < 64; ++i)
    asked.push_back(std::async(std::launch::async, [through] {
      // With its headers, for the refusal's retry-after.
      return ClusterFaults::cluster_->http(*through, "/v1/chat/completions", kHello, {"-i"}, 240s);
    }));
  int answered = 0, refused = 0;
  for (auto& f : asked) {
    auto a = f.get();
    std::transform(a.body.begin(), a.body.end(), a.body.begin(),
                   [](unsigned char c) { return std::tolower(c); });
    if (a.status == 200) {
      ++answered;
    } else if (a.status == 503 && a.body.find("\nretry-after:") != std::string::npos) {
      ++refused;
    } else {
      ADD_FAILURE() << "a question lost: " << a.status << " " << a.body.substr(0, 1500);
    }
  }
  EXPECT_GT(answered, 0);
  std::cout << "64 questions through " << through->name << ": " << answered << " answered, "
            << refused << " refused for want of room, in " << ms_since(at) << " ms\n";
}

// Whether an answer is a refusal for now: 503 with a retry-after (`body` holds the headers).
bool refused_for_now(const test_support::HttpAnswer& a) {
  std::string lower = a.body;
  std::transform(lower.begin(), lower.end(), lower.begin(),
                 [](unsigned char c) { return std::tolower(c); });
  return a.status == 503 && lower.find("\nretry-after:") != std::string::npos;
}

// The head of the agreed plan paused (SIGSTOP) with its engines, as a computer that hangs, while
// questions come through both other members one after another: within 3 s of the fault being
// known (at once, or once another member leads where the head led too) the agreed plan names
// another head, and where the head led, a question is answered within 3 s of it too; a question
// under way to the paused head when its member's plan names another head goes on to that head
// rather than waiting out its connection to the paused one; every question meanwhile is answered
// or refused for now (503 with a retry-after), none fails; the member, resumed, catches up.
void a_paused_head_is_planned_out_and_questions_meanwhile_are_answered_or_refused_for_now() {
  ServeMember* head = nullptr;
  for (auto& m : ClusterFaults::cluster_->members)
    if (ClusterFaults::up(m) && ClusterFaults::runs_the_head(m)) head = &m;
  ASSERT_TRUE(head) << "no member runs the head\n" << ClusterFaults::cluster_->tails();
  const auto head_id = ClusterFaults::id_of(*head);
  ASSERT_TRUE(head_id);
  std::vector<ServeMember*> askers;
  for (auto& m : ClusterFaults::cluster_->members)
    if (&m != head && ClusterFaults::up(m)) askers.push_back(&m);
  ASSERT_EQ(askers.size(), 2u);
  const bool led = ServeCluster::raft_role(*head) == "leader";
  // The head of the agreed plan as a member that is up shows it: the paused one answers nothing.
  const auto head_of_plan = [&](const ServeMember& m) -> std::optional<std::string> {
    auto snapshot = ClusterFaults::cluster_->cluster_of(m);
    if (!snapshot) return std::nullopt;
    const auto newest =
        std::max_element(snapshot->plans.begin(), snapshot->plans.end(),
                         [](const auto& a, const auto& b) { return a.version < b.version; });
    if (newest == snapshot->plans.end()) return std::nullopt;
    for (const auto& stage : newest->stages)
      if (stage.node && stage.layer_begin == 0)
        return std::string(stage.node->ed25519_public_key.begin(),
                           stage.node->ed25519_public_key.end());
    return std::nullopt;
  };
  const std::string paused_key(head_id->bytes.begin(), head_id->bytes.end());

  struct Asked {
    long long at;  // ms after the pause, when the answer came
    std::size_t asker;
    test_support::HttpAnswer answer;
  };
  std::atomic<bool> enough{false};
  const auto at = steady_clock::now();
  ClusterFaults::signal_member(*head, SIGSTOP);
  std::vector<std::future<std::vector<Asked>>> asking;
  for (std::size_t i = 0; i < askers.size(); ++i)
    asking.push_back(std::async(std::launch::async, [m = askers[i], i, &enough, at] {
      std::vector<Asked> out;
      while (!enough) {
        // As a client that gives up on a question after 10 s; with the headers, for a
        // refusal's retry-after.
        auto a = ClusterFaults::cluster_->http(*m, "/v1/chat/completions", kHello, {"-i"}, 10s);
        out.push_back({ms_since(at), i, std::move(a)});
      }
      return out;
    }));
  // When the agreed plan as each asker holds it names another head, each asker watched on its own
  // so that neither waits for the other's answer; the plan's time is the first either shows, as
  // one that is slow to answer on a busy machine shows the plan late.
  std::vector<std::future<std::optional<long long>>> moving;
  for (ServeMember* m : askers)
    moving.push_back(std::async(std::launch::async, [&, m]() -> std::optional<long long> {
      while (ms_since(at) < 30'000) {
        if (auto now = head_of_plan(*m); now && *now != paused_key) return ms_since(at);
        std::this_thread::sleep_for(50ms);
      }
      return std::nullopt;
    }));
  // When another member says it leads (where the head led).
  std::optional<long long> leader_at;
  while (led && !leader_at && ms_since(at) < 30'000) {
    for (ServeMember* m : askers)
      if (ServeCluster::raft_role(*m) == "leader") leader_at = ms_since(at);
    std::this_thread::sleep_for(50ms);
  }
  std::vector<std::optional<long long>> moved;
  for (auto& f : moving) moved.push_back(f.get());
  std::optional<long long> moved_at;
  for (const auto& m : moved)
    if (m && (!moved_at || *m < *moved_at)) moved_at = m;
  // The questions go on for 10 s after the pause, long enough for the ring placed again to
  // answer.
  std::this_thread::sleep_until(at + 10s);
  enough = true;
  std::vector<Asked> asked;
  for (auto& f : asking)
    for (auto& a : f.get()) asked.push_back(std::move(a));
  std::sort(asked.begin(), asked.end(), [](const Asked& x, const Asked& y) { return x.at < y.at; });
  int answered = 0, refused = 0;
  std::optional<long long> first_answer;
  const std::string unreachable = "the head " + head_id->short_text() + " cannot be reached";
  for (const auto& a : asked) {
    if (a.answer.status == 200) {
      ++answered;
      if (!first_answer) first_answer = a.at;
    } else if (refused_for_now(a.answer)) {
      ++refused;
      // Refused for the paused head once its member's plan had left it: the question waited out
      // its connection to the paused head instead of going to the new one.
      if (moved[a.asker] && a.at > *moved[a.asker] &&
          a.answer.body.find(unreachable) != std::string::npos)
        ADD_FAILURE() << "a question through " << askers[a.asker]->name << " was refused " << a.at
                      << " ms after the pause, its plan naming another head since "
                      << *moved[a.asker] << " ms: " << a.answer.body.substr(0, 1500);
    } else {
      ADD_FAILURE() << "a question failed " << a.at << " ms after the pause: " << a.answer.status
                    << " " << a.answer.body.substr(0, 1500);
    }
  }
  const long long known = leader_at.value_or(0);
  ASSERT_TRUE(moved_at) << "the plan kept its paused head for 30 s\n"
                        << ClusterFaults::cluster_->tails();
  if (led) EXPECT_TRUE(leader_at) << "no other member came to lead";
  EXPECT_LE(*moved_at - known, 3000)
      << "the plan named another head " << *moved_at << " ms after the pause"
      << (led ? ", " + std::to_string(known) + " ms after another member came to lead" : "") << "\n"
      << ClusterFaults::cluster_->tails();
  EXPECT_GT(answered, 0) << "nothing was answered within 10 s of the pause";
  if (led && first_answer)
    EXPECT_LE(*first_answer - known, 3000)
        << "the first answer came " << *first_answer << " ms after the pause"
        << (led ? ", " + std::to_string(known) + " ms after another member came to lead" : "")
        << "\n"
        << ClusterFaults::cluster_->tails();
  std::cout << "the head " << head->name << (led ? " (the leader)" : "") << " paused: "
            << (led ? "another member led after " + std::to_string(known) + " ms, " : "")
            << "the plan named another head after " << *moved_at << " ms, the first answer after "
            << (first_answer ? std::to_string(*first_answer) + " ms" : std::string("none")) << "; "
            << answered << " answered, " << refused << " refused for now\n";
  ClusterFaults::signal_member(*head, SIGCONT);
  ClusterFaults::back_last_ = head;
  ClusterFaults::catches_up(*head, steady_clock::now());
}

// A stage's member killed (SIGKILL) or paused (SIGSTOP) while a long answer runs: the stream ends
// within 2 s with its error and its proper end, the questions asked meanwhile are refused for now
// until one is answered, a question asked 10 s later is answered, and the member, started again
// or resumed, catches up.
void a_stage_lost_mid_answer_ends_the_answer(int sig) {
  ServeMember* stage = nullptr;
  const auto found = [&] { return (stage = ClusterFaults::a_stage()) != nullptr; };
  // A ring placed again on one member has no stage to lose: over every member again.
  if (!eventually(found, 30s))
    ASSERT_TRUE(ClusterFaults::cluster_->run_on_every_member("model", kHello))
        << ClusterFaults::cluster_->tails();
  ASSERT_TRUE(eventually(found, 30s)) << "no member runs a stage\n"
                                      << ClusterFaults::cluster_->tails();
  ServeMember& asked = ClusterFaults::another(*stage);
  auto running = ClusterFaults::long_answer_under_way(asked);
  ASSERT_NE(test_support::read_all(running.out).find("data: "), std::string::npos)
      << "the answer did not begin";
  const auto at = steady_clock::now();
  if (sig == SIGKILL) {
    ClusterFaults::kill_member(*stage);
  } else {
    ClusterFaults::signal_member(*stage, sig);
  }
  running.curl.finish(60s);
  const auto ended = ms_since(at);
  const std::string body = test_support::read_all(running.out);
  const std::string end_of_body = body.substr(body.size() > 1500 ? body.size() - 1500 : 0);
  EXPECT_LE(ended, 2000) << "the stream ended " << ended << " ms after the fault";
  EXPECT_NE(body.find("\"error\""), std::string::npos) << end_of_body;
  EXPECT_NE(body.rfind("data: [DONE]"), std::string::npos)
      << "the stream did not end as a stream ends: " << end_of_body;
  // Answers come back by themselves: the first one answered is the recovery's time, and one is
  // answered 10 s after the fault. Until then each question is refused for now, none left
  // hanging on the ring.
  std::vector<int> failed;
  const bool recovered = ClusterFaults::answered(asked, 10s, &failed);
  const auto recovery = ms_since(at);
  for (int status : failed) EXPECT_EQ(status, 503) << "a question meanwhile";
  std::this_thread::sleep_until(at + 10s);
  const auto next = ClusterFaults::cluster_->http(asked, "/v1/chat/completions", kHello, {}, 60s);
  EXPECT_EQ(next.status, 200) << next.body << "\n" << ClusterFaults::cluster_->tails();
  std::cout << "signal " << sig << " on " << stage->name << ", a stage: the stream ended after "
            << ended << " ms, "
            << (recovered ? "answered again after " + std::to_string(recovery) + " ms"
                          : "not answered within 10 s")
            << "\n";
  if (sig == SIGSTOP) {
    ClusterFaults::signal_member(*stage, SIGCONT);
  } else {
    ASSERT_TRUE(ClusterFaults::cluster_->serve(*stage));
  }
  ClusterFaults::back_last_ = stage;
  ClusterFaults::catches_up(*stage, steady_clock::now());
}

// A follower paused for 20 s and resumed does not unseat the leader: the same member leads, in the
// same term. The follower paused is not the member that came back last, where there is a choice:
// the leader may have reached that one through the other while it was away, and must go on
// reaching it once the other is paused.
void a_paused_member_resumed_leaves_the_leader_be() {
  ServeMember* leader = nullptr;
  ASSERT_TRUE(
      eventually([&] { return (leader = ClusterFaults::settled_leader()) != nullptr; }, 30s))
      << ClusterFaults::cluster_->tails();
  ServeMember* follower = nullptr;
  for (auto& m : ClusterFaults::cluster_->members)
    if (&m != leader && &m != ClusterFaults::back_last_ && ClusterFaults::up(m) &&
        ServeCluster::raft_role(m) == "follower")
      follower = &m;
  if (!follower) follower = ClusterFaults::with_role("follower", leader);
  ASSERT_TRUE(follower) << ClusterFaults::cluster_->tails();
  const auto term = raft_term(*leader);
  ClusterFaults::signal_member(*follower, SIGSTOP);
  std::this_thread::sleep_for(20s);
  ClusterFaults::signal_member(*follower, SIGCONT);
  const auto resumed = steady_clock::now();
  // Long enough for a resumed member that would stand for election to have done so.
  std::this_thread::sleep_for(5s);
  EXPECT_EQ(ClusterFaults::with_role("leader"), leader) << ClusterFaults::cluster_->tails();
  EXPECT_EQ(ServeCluster::raft_role(*leader), "leader");
  EXPECT_EQ(raft_term(*leader), term) << ClusterFaults::cluster_->tails();
  ClusterFaults::catches_up(*follower, resumed);
}

// The Raft leader killed: 10 s later a question is answered and a change committed through a member
// that is up, and the leader started again catches up.
void a_killed_leader_is_followed_by_another() {
  ServeMember* leader = nullptr;
  ASSERT_TRUE(
      eventually([&] { return (leader = ClusterFaults::settled_leader()) != nullptr; }, 30s))
      << ClusterFaults::cluster_->tails();
  ServeMember& through = ClusterFaults::another(*leader);
  const auto at = steady_clock::now();
  ClusterFaults::kill_member(*leader);
  const bool committed = ClusterFaults::renamed(through, 10s).has_value();
  const auto recovery = ms_since(at);
  std::this_thread::sleep_until(at + 10s);
  const auto next = ClusterFaults::cluster_->http(through, "/v1/chat/completions", kHello, {}, 60s);
  EXPECT_EQ(next.status, 200) << next.body << "\n" << ClusterFaults::cluster_->tails();
  confirm_presence(through);
  EXPECT_TRUE(ClusterFaults::cluster_->rename(through, "Faults after the leader"))
      << ClusterFaults::cluster_->tails();
  std::cout << "the leader " << leader->name << " killed: "
            << (committed ? "a change committed after " + std::to_string(recovery) + " ms"
                          : "nothing committed within 10 s")
            << "\n";
  ASSERT_TRUE(ClusterFaults::cluster_->serve(*leader));
  ClusterFaults::catches_up(*leader, steady_clock::now());
}

// One cluster takes every fault in turn: starting it takes minutes.
TEST_F(ClusterFaults, ThreeMembersKeepAnsweringThroughTheirFaults) {
  const auto began = steady_clock::now();
  {
    SCOPED_TRACE("a crowd at once");
    a_crowd_through_a_member_that_is_not_the_head_is_answered_or_refused();
  }
  {
    SCOPED_TRACE("the head paused");
    a_paused_head_is_planned_out_and_questions_meanwhile_are_answered_or_refused_for_now();
  }
  {
    SCOPED_TRACE("a stage killed mid-answer");
    a_stage_lost_mid_answer_ends_the_answer(SIGKILL);
  }
  {
    SCOPED_TRACE("a stage paused mid-answer");
    // On the ring placed again without the killed member, which has one stage besides its head.
    a_stage_lost_mid_answer_ends_the_answer(SIGSTOP);
  }
  {
    SCOPED_TRACE("a follower paused and resumed");
    a_paused_member_resumed_leaves_the_leader_be();
  }
  {
    SCOPED_TRACE("the leader killed");
    a_killed_leader_is_followed_by_another();
  }
  // Nothing of the test is left once its members stop.
  std::vector<pid_t> left;
  for (auto& m : cluster_->members) {
    if (!up(m)) continue;
    left.push_back(m.serve->pid());
    for (pid_t e : engines_of(m)) left.push_back(e);
  }
  cluster_->stop_all();
  EXPECT_TRUE(eventually(
      [&] { return std::none_of(left.begin(), left.end(), test_support::process_runs); }, 10s))
      << "a tavrin-node or tavrin-engine process outlived the test";
  std::cout << "the faults took " << ms_since(began) / 1000 << " s\n";
  if (HasFailure()) std::cerr << cluster_->tails();
}

}  // namespace
}  // namespace tavrin

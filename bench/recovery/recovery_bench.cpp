// Recovery from the loss of a member, on three `serve` members on loopback made from the command
// line as a person makes them, with real engines. Five figures, each the median of its runs:
//  - a stage lost: the member that runs a stage of the ring (not the head, not the member asked)
//    is killed with SIGKILL, engines and all, as a computer that loses its power; measured from the
//    kill to the next question answered on the first member, asked again at once after each
//    failure, as a client would that gives up on a question after 10 s;
//  - the leader lost: the member that leads the Raft group is killed the same way; measured from
//    the kill to the next committed change (a new cluster name, which the control API answers
//    once it is committed), written through an administrator that is still up;
//  - a crowd: 200 questions at once through a member that does not run the head, each answered or
//    refused for want of room (503 with a retry-after), none lost (no status, or another one);
//    measured from the crowd's start to the first question answered after the last of the crowd
//    ended, with the counts (and with `--lines` the members' lines meanwhile);
//  - the head paused: on members that each hold the whole model, the member that runs the head of
//    the agreed plan (its stage from layer 0) is paused with SIGSTOP, engines and all, as a
//    computer that hangs; measured from the pause to the next question answered through another
//    member, asked as above; then it is resumed and catches up before the next run; with
//    `--lines`, each run prints the lines the members wrote from the pause to the answer, each
//    with its time after the pause (read every 10 ms), which show where the time went;
//  - a holder killed mid-fetch: on a fresh cluster for each run, two members hold a real model and
//    have no room to run it, and the third fetches it; the holder it fetches from is paused, then
//    killed; measured from the kill to the fetcher's next line of fetching from the other holder,
//    and to the next answer.
// The first three share one cluster, which runs a small fixture model over all three: after each
// run the killed member serves again, and before each stage run the model is placed over all three
// again. Goals: a stage's loss under 5 s, every other figure under 3 s.
//
//   recovery-bench [--runs R] [--only stage|leader|crowd|head|fetch]... [--lines]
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
#include <map>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "arguments.hpp"
#include "median.hpp"
#include "tavrin/common/encoding.hpp"
#include "tavrin/test_support/eventually.hpp"
#include "tavrin/test_support/fixture_model.hpp"
#include "tavrin/test_support/python_env.hpp"
#include "tavrin/test_support/serve_cluster.hpp"
#include "tavrin/test_support/temp_folder.hpp"

namespace {

using namespace tavrin;
using namespace std::chrono;
namespace fs = std::filesystem;
using test_support::ServeCluster;
using test_support::ServeMember;

constexpr const char* kHello =
    R"({"messages":[{"role":"user","content":"Say hello."}],"max_tokens":8})";
// The real model of the fetch, listed under the name of its file.
constexpr const char* kHubModel = "HuggingFaceTB/SmolLM2-135M-Instruct";
constexpr const char* kFetchedModel = "smollm2";
constexpr const char* kFetching = "tavrin: fetching layers ";
constexpr int kCrowd = 200;

void say(const std::string& line) { std::cerr << "recovery-bench: " << line << "\n"; }

double ms_since(steady_clock::time_point from) {
  return duration<double, std::milli>(steady_clock::now() - from).count();
}

// Someone is at the computer: an administrator's change through its service goes ahead.
void confirm_presence(const ServeMember& m) {
  std::ofstream(m.data / "presence")
      << duration_cast<seconds>(system_clock::now().time_since_epoch()).count() << "\n";
}

bool up(ServeMember& m) { return m.serve && m.serve->running(); }

// A signal to a computer's service and its engines together.
void signal_member(ServeMember& m, int sig) {
  for (pid_t engine : test_support::children_named(m.serve->pid(), "tavrin-engine"))
    ::kill(engine, sig);
  m.serve->signal(sig);
}

// A computer lost at once: its engines and its service, with no chance to say goodbye.
void kill_member(ServeMember& m) {
  signal_member(m, SIGKILL);
  m.serve->finish(10s);
}

// The cluster's members stopped when it goes, a paused one resumed first: a paused member hears
// Ctrl-C only once resumed, and engines left behind would outlive the benchmark.
struct Stopped {
  ServeCluster& cluster;
  ~Stopped() {
    for (auto& m : cluster.members)
      if (up(m)) signal_member(m, SIGCONT);
    cluster.stop_all();
  }
};

ServeCluster::Settings settings_in(const fs::path& folder) {
  return test_support::engine_member_settings(TAVRIN_NODE_BIN, folder, TAVRIN_ENGINE_BIN_DIR);
}

// The member (other than the first) that runs a stage of the ring but not its head, from its last
// lines about the plan; none when no member says so.
ServeMember* a_stage(ServeCluster& cluster) {
  for (std::size_t i = 1; i < cluster.members.size(); ++i) {
    auto& m = cluster.members[i];
    if (!up(m)) continue;
    m.serve->pump_now();
    const auto stage = m.serve->err.rfind(": stage ["), head = m.serve->err.rfind(": head [");
    if (stage != std::string::npos && (head == std::string::npos || head < stage) &&
        !test_support::children_named(m.serve->pid(), "tavrin-engine").empty())
      return &m;
  }
  return nullptr;
}

// The member that runs the head (the stage from layer 0) of the newest plan the cluster agreed, as
// the first member up but `skip` shows it; `ids` are the members' node ids. None when no plan names
// one.
ServeMember* the_head(ServeCluster& cluster, const std::vector<std::string>& ids,
                      const ServeMember* skip = nullptr) {
  for (auto& m : cluster.members) {
    if (!up(m) || &m == skip) continue;
    auto snapshot = cluster.cluster_of(m);
    if (!snapshot) continue;
    const auto newest =
        std::max_element(snapshot->plans.begin(), snapshot->plans.end(),
                         [](const auto& a, const auto& b) { return a.version < b.version; });
    if (newest == snapshot->plans.end()) return nullptr;
    for (const auto& stage : newest->stages) {
      if (!stage.node || stage.layer_begin != 0) continue;
      const std::string id = to_hex(stage.node->ed25519_public_key);
      for (std::size_t i = 0; i < ids.size(); ++i)
        if (ids[i] == id) return &cluster.members[i];
    }
    return nullptr;
  }
  return nullptr;
}

// The one member whose last word on its Raft role is "leader"; none while there is not exactly one.
ServeMember* the_leader(ServeCluster& cluster) {
  ServeMember* found = nullptr;
  for (auto& m : cluster.members) {
    if (!up(m) || ServeCluster::raft_role(m) != "leader") continue;
    if (found) return nullptr;
    found = &m;
  }
  return found;
}

// An administrator other than `not_this`: the first member, or the second.
ServeMember& another(ServeCluster& cluster, const ServeMember& not_this) {
  return &cluster.members[0] != &not_this ? cluster.members[0] : cluster.members[1];
}

// Waits for `holds`, looking every 20 ms, for at most `limit`.
template <class Pred>
bool eventually(Pred holds, milliseconds limit) {
  return test_support::eventually(holds, limit, 20ms);
}

// The questions that failed before one was answered, by their status (0: given up on, after 10 s,
// or no answer at all), with the first answer of each status other than 503.
struct Failed {
  std::map<int, int> by_status;
  std::map<int, std::string> first;
  void add(int status, const std::string& body) {
    ++by_status[status];
    if (status != 503) first.try_emplace(status, body.substr(0, 300));
  }
  std::string text() const {
    int n = 0;
    std::string each;
    for (const auto& [status, count] : by_status) {
      n += count;
      each += fmt::format("{}{}: {}", each.empty() ? "" : ", ", status, count);
      if (auto it = first.find(status); it != first.end())
        each += fmt::format(" (the first: {})", it->second);
    }
    return n ? fmt::format("{} questions failed before ({})", n, each)
             : std::string("none failed before");
  }
};

// A question on `at`, asked again at once until it is answered (at most `limit`), as a client would
// that gives up on a question after 10 s; `failed` counts the questions that failed or that it
// gave up on.
bool answered(ServeCluster& cluster, const ServeMember& at, milliseconds limit, Failed& failed) {
  return eventually(
      [&] {
        const auto answer = cluster.http(at, "/v1/chat/completions", kHello, {}, 10s);
        if (answer.status == 200) return true;
        failed.add(answer.status, answer.body);
        return false;
      },
      limit);
}

// A new name written through `through` until the change is committed (at most `limit`).
bool renamed(ServeCluster& cluster, ServeMember& through, int& n, milliseconds limit) {
  return eventually(
      [&] {
        confirm_presence(through);
        return cluster.rename(through, fmt::format("Recovery {}", ++n));
      },
      limit);
}

// A member paused and resumed sees a change committed after its return (at most `limit`).
bool caught_up(ServeCluster& cluster, ServeMember& m, int& n, milliseconds limit) {
  if (!renamed(cluster, another(cluster, m), n, limit)) return false;
  const std::string name = fmt::format("Recovery {}", n);
  return eventually(
      [&] {
        auto c = cluster.cluster_of(m);
        return c && c->name == name;
      },
      limit);
}

// The killed member serves again, is back in the Raft group, and a change is committed.
bool back(ServeCluster& cluster, ServeMember& m, int& n) {
  if (auto served = cluster.serve(m); !served) return say(served.message()), false;
  if (!eventually([&] { return up(m) && !ServeCluster::raft_role(m).empty(); }, 120s))
    return say(m.name + (up(m) ? " says nothing of its Raft role" : " ended")), false;
  if (!renamed(cluster, cluster.members[0], n, 120s))
    return say("no change committed with " + m.name + " back"), false;
  return true;
}

// Three members serving a fixture model, held by the first alone or by every member, each with a
// budget of 1 GiB and two processors, the second an administrator too, so that a change can be
// written while either of the two is down.
bool prepare(ServeCluster& cluster, const std::string& name, const fs::path& model,
             bool on_every_member) {
  if (!cluster.make(name)) return say("the cluster could not be made"), false;
  if (!on_every_member) {
    if (!cluster.add_model(model)) return say("the model could not be added"), false;
  } else {
    for (const auto& m : cluster.members) {
      auto add = cluster.node(m.data, {"model", "add", model.string()});
      if (add.finish(120s) != 0) return say("the model was not added on " + m.name), false;
    }
  }
  if (auto served = cluster.serve_all(); !served) return say(served.message()), false;
  for (const auto& m : cluster.members)
    if (!cluster.set_budget(m, std::uint64_t{1} << 30, 2))
      return say("no budget for " + m.name), false;
  confirm_presence(cluster.members[0]);
  auto promote = cluster.node(cluster.members[0].data,
                              {"person", "member-" + cluster.members[1].name, "--role", "admin",
                               "--api", "127.0.0.1:" + std::to_string(cluster.members[0].api)});
  if (promote.finish(60s) != 0)
    return say("member " + cluster.members[1].name +
               " was not made an administrator: " + promote.err),
           false;
  return true;
}

// A figure's samples, and the runs that did not recover within their limit.
struct Figure {
  std::vector<double> ms;
  int missed = 0;
};

void print(const std::string& what, const Figure& f, const std::string& goal,
           const std::string& more = {}) {
  std::cout << fmt::format("{:<38}median {:.0f} ms of {}{}{}{}\n", what + ":", bench::median(f.ms),
                           f.ms.size(), goal.empty() ? "" : " (goal under " + goal + " ms)",
                           f.missed ? fmt::format(", {} not recovered", f.missed) : "", more);
}

// The lines that members up write while it lives, each with its time after `from`, read every
// 10 ms. Nothing else reads the members' output meanwhile.
class LineClock {
 public:
  LineClock(ServeCluster& cluster, steady_clock::time_point from) : from_(from) {
    for (auto& m : cluster.members)
      if (up(m)) {
        m.serve->pump_now();
        watched_.push_back({&m, m.serve->err.size()});
      }
    reader_ = std::thread([this] {
      while (!done_) {
        read();
        std::this_thread::sleep_for(10ms);
      }
      read();
    });
  }
  ~LineClock() { stop(); }
  // The lines read, in the order they were read.
  std::string stop() {
    if (reader_.joinable()) {
      done_ = true;
      reader_.join();
    }
    return text_;
  }

 private:
  void read() {
    const double at = ms_since(from_);
    for (auto& [m, seen] : watched_) {
      if (!m->serve->running()) continue;
      m->serve->pump_now();
      const std::string& err = m->serve->err;
      for (auto end = err.find('\n', seen); end != std::string::npos; end = err.find('\n', seen)) {
        text_ += fmt::format("{:>7.0f} ms {}: {}\n", at, m->name, err.substr(seen, end - seen));
        seen = end + 1;
      }
    }
  }
  struct Watched {
    ServeMember* member;
    std::size_t seen;
  };
  steady_clock::time_point from_;
  std::vector<Watched> watched_;
  std::string text_;
  std::atomic<bool> done_{false};
  std::thread reader_;
};

// 200 questions at once through a member that does not run the head; false when the cluster
// could not be asked at all.
struct Crowd {
  Figure figure, lasted;  // to the next answer, and to the last of the crowd's end
  int answered = 0, refused = 0, lost = 0;
};
bool crowd_run(ServeCluster& cluster, const std::vector<std::string>& ids, Crowd& crowd,
               bool lines) {
  ServeMember* head = nullptr;
  if (!eventually([&] { return (head = the_head(cluster, ids)) != nullptr; }, 30s))
    return say("no agreed plan names a head:\n" + cluster.tails()), false;
  ServeMember& through = another(cluster, *head);
  const auto began = steady_clock::now();
  std::optional<LineClock> clock;
  if (lines) clock.emplace(cluster, began);
  std::vector<std::future<test_support::HttpAnswer>> asked;
  for (int i = 0; i < kCrowd; ++i)
    asked.push_back(std::async(std::launch::async, [&] {
      // With its headers, for a refusal's retry-after.
      return cluster.http(through, "/v1/chat/completions", kHello, {"-i"}, 240s);
    }));
  int ok = 0, refused = 0, lost = 0;
  for (auto& f : asked) {
    auto a = f.get();
    std::transform(a.body.begin(), a.body.end(), a.body.begin(),
                   [](unsigned char c) { return std::tolower(c); });
    if (a.status == 200) {
      ++ok;
    } else if (a.status == 503 && a.body.find("\nretry-after:") != std::string::npos) {
      ++refused;
    } else {
      if (++lost <= 3) say(fmt::format("a question lost: {} {}", a.status, a.body.substr(0, 600)));
    }
  }
  const double ended = ms_since(began);
  crowd.lasted.ms.push_back(ended);
  Failed failed;
  const bool recovered = answered(cluster, through, 120s, failed);
  if (clock) say("the members' lines from the crowd's start to the next answer:\n" + clock->stop());
  if (recovered)
    crowd.figure.ms.push_back(ms_since(began));
  else
    ++crowd.figure.missed;
  crowd.answered += ok;
  crowd.refused += refused;
  crowd.lost += lost;
  say(
      fmt::format("{} questions through {}: {} answered, {} refused, {} lost, the last ended after "
                  "{:.0f} ms; {}",
                  kCrowd, through.name, ok, refused, lost, ended,
                  recovered ? fmt::format("the next answered after {:.0f} ms, {}",
                                          crowd.figure.ms.back(), failed.text())
                            : "none answered within 120 s after"));
  return true;
}

// The figures on the cluster that holds the model on its first member: a stage lost, the leader
// lost, a crowd at once.
int shared_cluster(int runs, const std::set<std::string>& only, bool lines) {
  const auto wanted = [&](const char* name) { return only.empty() || only.contains(name); };
  test_support::TempFolder tmp;
  ServeCluster cluster(settings_in(tmp.path));
  Stopped stopped{cluster};
  test_support::FixtureModel fixture(6, 7);
  if (!prepare(cluster, "Recovery", fixture.model, false)) return 1;
  std::vector<std::string> ids;
  for (const auto& m : cluster.members) ids.push_back(cluster.node_id(m));

  int names = 0;
  Figure stage_f, leader_f;
  for (int r = 0; wanted("stage") && r < runs; ++r) {
    say(fmt::format("stage run {}: the model placed over all three", r + 1));
    if (auto placed = cluster.run_on_every_member("model", kHello); !placed)
      return say(placed.message()), 1;
    ServeMember* stage = nullptr;
    if (!eventually([&] { return (stage = a_stage(cluster)) != nullptr; }, 30s))
      return say("no member but the first runs a stage:\n" + cluster.tails()), 1;
    const auto killed = steady_clock::now();
    kill_member(*stage);
    Failed failed;
    if (!answered(cluster, cluster.members[0], 300s, failed))
      return say("no answer after a stage was lost:\n" + cluster.tails()), 1;
    stage_f.ms.push_back(ms_since(killed));
    say(fmt::format("stage lost ({}): answered after {:.0f} ms, {}", stage->name, stage_f.ms.back(),
                    failed.text()));
    if (!back(cluster, *stage, names))
      return say(stage->name + " did not come back:\n" + cluster.tails()), 1;
  }
  for (int r = 0; wanted("leader") && r < runs; ++r) {
    say(fmt::format("leader run {}", r + 1));
    ServeMember* leader = nullptr;
    if (!eventually([&] { return (leader = the_leader(cluster)) != nullptr; }, 60s))
      return say("no one member leads:\n" + cluster.tails()), 1;
    ServeMember& through = another(cluster, *leader);
    const auto killed = steady_clock::now();
    kill_member(*leader);
    if (!renamed(cluster, through, names, 120s))
      return say("no change committed after the leader was lost:\n" + cluster.tails()), 1;
    leader_f.ms.push_back(ms_since(killed));
    say(fmt::format("leader lost ({}): a change committed after {:.0f} ms", leader->name,
                    leader_f.ms.back()));
    if (!back(cluster, *leader, names))
      return say(leader->name + " did not come back:\n" + cluster.tails()), 1;
  }
  Crowd crowd;
  if (wanted("crowd")) {
    say("crowd: the model placed over all three");
    if (auto placed = cluster.run_on_every_member("model", kHello); !placed)
      return say(placed.message()), 1;
  }
  for (int r = 0; wanted("crowd") && r < runs; ++r) {
    say(fmt::format("crowd run {}", r + 1));
    if (!crowd_run(cluster, ids, crowd, lines)) return 1;
  }
  if (wanted("stage")) print("stage lost to the next answer", stage_f, "5000");
  if (wanted("leader")) print("leader lost to the next commit", leader_f, "3000");
  if (wanted("crowd"))
    print(fmt::format("a crowd of {} to the next answer", kCrowd), crowd.figure, "3000",
          fmt::format("; the crowd itself {:.0f} ms; {} answered, {} refused, {} lost",
                      bench::median(crowd.lasted.ms), crowd.answered, crowd.refused, crowd.lost));
  return 0;
}

// The head paused, on members that each hold the whole model, so that a plan without any one of
// them runs from the others' stores.
int paused_head(int runs, bool lines) {
  test_support::TempFolder tmp;
  ServeCluster cluster(settings_in(tmp.path));
  Stopped stopped{cluster};
  test_support::FixtureModel fixture(6, 7);
  if (!prepare(cluster, "Paused head", fixture.model, true)) return 1;
  std::vector<std::string> ids;
  for (const auto& m : cluster.members) ids.push_back(cluster.node_id(m));
  int names = 0;
  Figure head_f;
  for (int r = 0; r < runs; ++r) {
    say(fmt::format("head run {}: the model placed over all three", r + 1));
    if (auto placed = cluster.run_on_every_member("model", kHello); !placed)
      return say(placed.message()), 1;
    ServeMember* head = nullptr;
    if (!eventually([&] { return (head = the_head(cluster, ids)) != nullptr; }, 30s))
      return say("no agreed plan names a head:\n" + cluster.tails()), 1;
    ServeMember& through = another(cluster, *head);
    const bool leads = ServeCluster::raft_role(*head) == "leader";
    const auto paused = steady_clock::now();
    std::optional<LineClock> clock;
    if (lines) clock.emplace(cluster, paused);
    signal_member(*head, SIGSTOP);
    // Meanwhile, when the agreed plan (as the members up show it) first names another head.
    auto planned_out = std::async(std::launch::async, [&]() -> std::optional<double> {
      const bool moved = test_support::eventually(
          [&] {
            ServeMember* now = the_head(cluster, ids, head);
            return now && now != head;
          },
          120s, 100ms);
      if (!moved) return std::nullopt;
      return ms_since(paused);
    });
    Failed failed;
    const bool recovered = answered(cluster, through, 120s, failed);
    const auto moved = planned_out.get();
    if (clock) say("the members' lines from the pause to the answer:\n" + clock->stop());
    clock.reset();
    if (recovered)
      head_f.ms.push_back(ms_since(paused));
    else
      ++head_f.missed;
    say(fmt::format(
        "head paused ({}{}, asked through {}): {}, {}; the agreed plan named another head {}",
        head->name, leads ? ", the Raft leader" : "", through.name,
        recovered ? fmt::format("answered after {:.0f} ms", head_f.ms.back())
                  : "not answered within 120 s",
        failed.text(),
        moved ? fmt::format("after {:.0f} ms", *moved) : std::string("not within 120 s")));
    signal_member(*head, SIGCONT);
    const auto resumed = steady_clock::now();
    if (!caught_up(cluster, *head, names, 60s))
      return say(head->name + " did not catch up:\n" + cluster.tails()), 1;
    say(fmt::format("{} caught up {:.0f} ms after it was resumed", head->name, ms_since(resumed)));
  }
  print("head paused to the next answer", head_f, "3000");
  return 0;
}

// One run of a holder killed mid-fetch, on a cluster of its own: the times from the kill to the
// fetch from the other holder and to the next answer; none when the run could not be set up.
struct FetchRun {
  std::optional<double> moved, answered;
};
std::optional<FetchRun> fetch_run(const fs::path& model) {
  test_support::TempFolder tmp;
  ServeCluster cluster(settings_in(tmp.path));
  Stopped stopped{cluster};
  if (!cluster.make("Fetch")) return say("the cluster could not be made"), std::nullopt;
  auto& fetcher = cluster.members[2];
  const fs::path file = tmp.path / (std::string(kFetchedModel) + ".gguf");
  std::error_code linked;
  fs::create_hard_link(model, file, linked);
  if (linked) fs::copy_file(model, file);
  for (std::size_t i = 0; i < 2; ++i) {
    auto add = cluster.node(cluster.members[i].data, {"model", "add", file.string()});
    if (add.finish(300s) != 0)
      return say("the model was not added on " + cluster.members[i].name), std::nullopt;
  }
  if (auto served = cluster.serve_all(); !served) return say(served.message()), std::nullopt;
  // Every member a voter that knows the others, so that the cluster outlives the holder it loses.
  const bool voters = eventually(
      [&] {
        for (auto& m : cluster.members) {
          const auto role = ServeCluster::raft_role(m);
          if (role != "leader" && role != "follower") return false;
          const auto at = m.serve->err.rfind("raft: ");
          if (m.serve->err.find("3 voters)", at) == std::string::npos) return false;
        }
        return true;
      },
      60s);
  if (!voters)
    return say("the members did not all become voters:\n" + cluster.tails()), std::nullopt;
  // The holders have no room for a layer; the fetcher has room for the whole model.
  for (std::size_t i = 0; i < 2; ++i)
    if (!cluster.set_budget(cluster.members[i], std::uint64_t{1} << 20, 1))
      return say("no budget for " + cluster.members[i].name), std::nullopt;
  if (!cluster.set_budget(fetcher, std::uint64_t{2} << 30, 2))
    return say("no budget for " + fetcher.name), std::nullopt;
  const std::string ids[2] = {cluster.node_id(cluster.members[0]).substr(0, 10),
                              cluster.node_id(cluster.members[1]).substr(0, 10)};
  // Which holder the fetcher's last line of fetching from `from` on names; -1 when none does.
  const auto fetching_from = [&](std::size_t from) {
    fetcher.serve->pump_now();
    const std::string& err = fetcher.serve->err;
    const auto at = err.rfind(kFetching);
    if (at == std::string::npos || at < from) return -1;
    const std::string line = err.substr(at, err.find('\n', at) - at);
    for (int i = 0; i < 2; ++i)
      if (line.find(ids[i]) != std::string::npos) return i;
    return -1;
  };
  const std::size_t mark = fetcher.serve->err.size();
  // The model run on the fetcher alone, asked again while the members' measurements are on their
  // way.
  const std::string request = std::string(R"({"model":")") + kFetchedModel + R"("})";
  test_support::HttpAnswer plan;
  const bool planned = eventually(
      [&] {
        plan = cluster.http(cluster.members[0], "/tavrin.v1.ClusterService/RunModel", request);
        const auto p = nlohmann::json::parse(plan.body, nullptr, false);
        return plan.status == 200 && p.is_object() && p.contains("plan") &&
               p["plan"].value("stages", nlohmann::json::array()).size() == 1;
      },
      60s);
  if (!planned)
    return say(fmt::format("no plan of one stage on {}: {} {}", fetcher.name, plan.status,
                           plan.body.substr(0, 2000))),
           std::nullopt;
  int from = -1;
  if (!eventually([&] { return (from = fetching_from(mark)) >= 0; }, 120s))
    return say("the fetcher did not begin a fetch from a holder:\n" + cluster.tails()),
           std::nullopt;
  // Paused first, so that the fetch is still under way when it dies; then killed.
  ServeMember& gone = cluster.members[static_cast<std::size_t>(from)];
  gone.serve->signal(SIGSTOP);
  const auto killed = steady_clock::now();
  kill_member(gone);
  const std::size_t after = fetcher.serve->err.size();
  const int other = 1 - from;
  FetchRun run;
  if (eventually([&] { return fetching_from(after) == other; }, 120s)) run.moved = ms_since(killed);
  if (eventually(
          [&] {
            return cluster.http(fetcher, "/v1/chat/completions", kHello, {}, 30s).status == 200;
          },
          120s))
    run.answered = ms_since(killed);
  const auto told = [](const std::optional<double>& ms) {
    return ms ? fmt::format("after {:.0f} ms", *ms) : std::string("not within 120 s");
  };
  say(fmt::format("holder {} killed mid-fetch: the fetch moved to {} {}, answered {}", gone.name,
                  cluster.members[static_cast<std::size_t>(other)].name, told(run.moved),
                  told(run.answered)));
  if (!run.moved || !run.answered) say("the fetcher's lines:\n" + fetcher.serve->err);
  return run;
}

int killed_holder(int runs) {
  auto model = test_support::hub_model(kHubModel);
  if (!model) return say(model.error()), 1;
  Figure moved, answered;
  for (int r = 0; r < runs; ++r) {
    say(fmt::format("fetch run {}: a fresh cluster", r + 1));
    auto run = fetch_run(*model);
    if (!run) return 1;
    if (run->moved)
      moved.ms.push_back(*run->moved);
    else
      ++moved.missed;
    if (run->answered)
      answered.ms.push_back(*run->answered);
    else
      ++answered.missed;
  }
  print("holder killed to the other's fetch", moved, "3000");
  print("holder killed to the next answer", answered, "");
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  int runs = 5;
  bool lines = false;
  std::set<std::string> only;
  const std::set<std::string> figures{"stage", "leader", "crowd", "head", "fetch"};
  bench::Arguments args(argc, argv, say);
  while (args.next()) {
    if (args.option() == "--runs") {
      runs = static_cast<int>(args.number());
    } else if (args.option() == "--only") {
      const std::string name = args.value();
      if (!figures.contains(name))
        return say("--only takes stage, leader, crowd, head or fetch, not " + name), 2;
      only.insert(name);
    } else if (args.option() == "--lines") {
      lines = true;
    } else {
      return say("unknown option " + args.option()), 2;
    }
  }
  if (runs < 1) return say("--runs needs at least 1"), 2;
  const auto wanted = [&](const char* name) { return only.empty() || only.contains(name); };
  if (wanted("stage") || wanted("leader") || wanted("crowd"))
    if (int code = shared_cluster(runs, only, lines); code != 0) return code;
  if (wanted("head"))
    if (int code = paused_head(runs, lines); code != 0) return code;
  if (wanted("fetch"))
    if (int code = killed_holder(runs); code != 0) return code;
  return 0;
}

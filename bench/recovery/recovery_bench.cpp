// Recovery from the loss of a member, on three `serve` members on loopback made from the command
// line as a person makes them, running a small fixture model over all three with real engines.
// Two figures, each the median of its runs:
//  - a stage lost: the member that runs a stage of the ring (not the head, not the member asked)
//    is killed with SIGKILL, engines and all, as a computer that loses its power; measured from the
//    kill to the next question answered on the first member, asked again at once after each
//    failure, as a client would that gives up on a question after 10 s;
//  - the leader lost: the member that leads the Raft group is killed the same way; measured from
//    the kill to the next committed change (a new cluster name, which the control API answers
//    once it is committed), written through an administrator that is still up.
// After each run the killed member serves again, and before each stage run the model is placed
// over all three again. Goals: a stage's loss under 5 s, the leader's under 3 s.
//
//   recovery-bench [--runs R]
#include <signal.h>
#include <sys/types.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "arguments.hpp"
#include "median.hpp"
#include "tavrin/test_support/eventually.hpp"
#include "tavrin/test_support/fixture_model.hpp"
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

void say(const std::string& line) { std::cerr << "recovery-bench: " << line << "\n"; }

double ms_since(steady_clock::time_point from) {
  return duration<double, std::milli>(steady_clock::now() - from).count();
}

// Someone is at the computer: an administrator's change through its service goes ahead.
void confirm_presence(const ServeMember& m) {
  std::ofstream(m.data / "presence")
      << duration_cast<seconds>(system_clock::now().time_since_epoch()).count() << "\n";
}

// A computer lost at once: its engines and its service, with no chance to say goodbye.
void kill_member(ServeMember& m) {
  for (pid_t engine : test_support::children_named(m.serve->pid(), "tavrin-engine"))
    ::kill(engine, SIGKILL);
  m.serve->signal(SIGKILL);
  m.serve->finish(10s);
}

// The member (other than the first) that runs a stage of the ring but not its head, from its last
// lines about the plan; none when no member says so.
ServeMember* a_stage(ServeCluster& cluster) {
  for (std::size_t i = 1; i < cluster.members.size(); ++i) {
    auto& m = cluster.members[i];
    if (!m.serve || !m.serve->running()) continue;
    m.serve->pump_now();
    const auto stage = m.serve->err.rfind(": stage ["), head = m.serve->err.rfind(": head [");
    if (stage != std::string::npos && (head == std::string::npos || head < stage) &&
        !test_support::children_named(m.serve->pid(), "tavrin-engine").empty())
      return &m;
  }
  return nullptr;
}

// The one member whose last word on its Raft role is "leader"; none while there is not exactly one.
ServeMember* the_leader(ServeCluster& cluster) {
  ServeMember* found = nullptr;
  for (auto& m : cluster.members) {
    if (!m.serve || !m.serve->running() || ServeCluster::raft_role(m) != "leader") continue;
    if (found) return nullptr;
    found = &m;
  }
  return found;
}

// Waits for `holds`, looking every 20 ms, for at most `limit`.
template <class Pred>
bool eventually(Pred holds, milliseconds limit) {
  return test_support::eventually(holds, limit, 20ms);
}

// A question on the first member, asked again at once until it is answered (at most `limit`), as
// a client would that gives up on a question after 10 s; `given_up` counts the questions that
// failed or that it gave up on.
bool answered(ServeCluster& cluster, milliseconds limit, int& given_up) {
  return eventually(
      [&] {
        if (cluster.http(cluster.members[0], "/v1/chat/completions", kHello, {}, 10s).status == 200)
          return true;
        ++given_up;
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

// The killed member serves again, is back in the Raft group, and a change is committed.
bool back(ServeCluster& cluster, ServeMember& m, int& n) {
  if (auto served = cluster.serve(m); !served) return say(served.message()), false;
  if (!eventually([&] { return m.serve->running() && !ServeCluster::raft_role(m).empty(); }, 120s))
    return say(m.name + (m.serve->running() ? " says nothing of its Raft role" : " ended")), false;
  if (!renamed(cluster, cluster.members[0], n, 120s))
    return say("no change committed with " + m.name + " back"), false;
  return true;
}

int run(int runs) {
  test_support::TempFolder tmp;
  ServeCluster::Settings settings;
  settings.node = TAVRIN_NODE_BIN;
  settings.folder = tmp.path;
  settings.env = test_support::member_env(
      tmp.path, {"TAVRIN_LOG_FILTER=info",
                 "TAVRIN_ENGINE=" + std::string(TAVRIN_ENGINE_BIN_DIR) + "/tavrin-engine"});
  ServeCluster cluster(std::move(settings));
  if (!cluster.make("Recovery")) return say("the cluster could not be made"), 1;
  test_support::FixtureModel fixture(6, 7);
  if (!cluster.add_model(fixture.model)) return say("the model could not be added"), 1;
  if (auto served = cluster.serve_all(); !served) return say(served.message()), 1;
  for (const auto& m : cluster.members)
    if (!cluster.set_budget(m, std::uint64_t{1} << 30, 2)) return say("no budget for " + m.name), 1;
  // A second administrator, so that a change can be written while either of the two is down.
  confirm_presence(cluster.members[0]);
  auto promote = cluster.node(cluster.members[0].data,
                              {"person", "member-" + cluster.members[1].name, "--role", "admin",
                               "--api", "127.0.0.1:" + std::to_string(cluster.members[0].api)});
  if (promote.finish(60s) != 0)
    return say("member " + cluster.members[1].name +
               " was not made an administrator: " + promote.err),
           1;

  int names = 0;
  std::vector<double> stage_ms, leader_ms;
  for (int r = 0; r < runs; ++r) {
    say(fmt::format("stage run {}: the model placed over all three", r + 1));
    if (auto placed = cluster.run_on_every_member("model", kHello); !placed)
      return say(placed.message()), 1;
    ServeMember* stage = nullptr;
    if (!eventually([&] { return (stage = a_stage(cluster)) != nullptr; }, 30s))
      return say("no member but the first runs a stage:\n" + cluster.tails()), 1;
    const auto killed = steady_clock::now();
    kill_member(*stage);
    int given_up = 0;
    if (!answered(cluster, 300s, given_up))
      return say("no answer after a stage was lost:\n" + cluster.tails()), 1;
    stage_ms.push_back(ms_since(killed));
    say(fmt::format(
        "stage lost ({}): answered after {:.0f} ms, {} questions failed or given up before",
        stage->name, stage_ms.back(), given_up));
    if (!back(cluster, *stage, names))
      return say(stage->name + " did not come back:\n" + cluster.tails()), 1;
  }
  for (int r = 0; r < runs; ++r) {
    say(fmt::format("leader run {}", r + 1));
    ServeMember* leader = nullptr;
    if (!eventually([&] { return (leader = the_leader(cluster)) != nullptr; }, 60s))
      return say("no one member leads:\n" + cluster.tails()), 1;
    ServeMember& through = leader == &cluster.members[0] ? cluster.members[1] : cluster.members[0];
    const auto killed = steady_clock::now();
    kill_member(*leader);
    if (!renamed(cluster, through, names, 120s))
      return say("no change committed after the leader was lost:\n" + cluster.tails()), 1;
    leader_ms.push_back(ms_since(killed));
    say(fmt::format("leader lost ({}): a change committed after {:.0f} ms", leader->name,
                    leader_ms.back()));
    if (!back(cluster, *leader, names))
      return say(leader->name + " did not come back:\n" + cluster.tails()), 1;
  }
  cluster.stop_all();
  const double stage = bench::median(stage_ms), lead = bench::median(leader_ms);
  std::cout << fmt::format(
      "stage lost to the next answer:        median {:.0f} ms of {} (goal under 5000 ms)\n", stage,
      runs);
  std::cout << fmt::format(
      "leader lost to the next commit:       median {:.0f} ms of {} (goal under 3000 ms)\n", lead,
      runs);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  int runs = 5;
  bench::Arguments args(argc, argv, say);
  while (args.next()) {
    if (args.option() == "--runs")
      runs = static_cast<int>(args.number());
    else
      return say("unknown option " + args.option()), 2;
  }
  if (runs < 1) return say("--runs needs at least 1"), 2;
  return run(runs);
}

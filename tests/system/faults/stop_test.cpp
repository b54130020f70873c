// Ctrl-C in a broken cluster: a member whose engine hangs (stopped with SIGSTOP) and whose peers
// are gone must still stop within a few seconds, and take its engines with it.
#include <gtest/gtest.h>

#include <signal.h>

#include <chrono>
#include <cstdlib>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

#include "tavrin/test_support/fixture_model.hpp"
#include "tavrin/test_support/program.hpp"
#include "tavrin/test_support/serve_cluster.hpp"
#include "tavrin/test_support/temp_folder.hpp"

namespace tavrin {
namespace {

using namespace std::chrono;
using test_support::ServeCluster;

constexpr const char* kHello =
    R"({"messages":[{"role":"user","content":"Say hello."}],"max_tokens":16})";

TEST(Stop, AMemberWithAHungEngineAndNoPeersStopsOnCtrlCWithItsEngines) {
  test_support::TempFolder tmp;
  ServeCluster::Settings settings;
  settings.node = TAVRIN_NODE_BIN;
  settings.folder = tmp.path;
  settings.env = test_support::member_env(
      tmp.path, {"TAVRIN_ENGINE=" + std::string(TAVRIN_ENGINE_BIN_DIR) + "/tavrin-engine"});
  ServeCluster cluster(std::move(settings));
  ASSERT_TRUE(cluster.make("Stop"));
  test_support::FixtureModel fixture(6, 7);
  ASSERT_TRUE(cluster.add_model(fixture.model));
  ASSERT_TRUE(cluster.serve_all());
  for (const auto& m : cluster.members)
    ASSERT_TRUE(cluster.set_budget(m, std::uint64_t{1} << 30, 2)) << m.name;
  ASSERT_TRUE(cluster.run_on_every_member("model", kHello)) << cluster.tails();

  auto& stopping = cluster.members.at(1);
  const auto engines = test_support::children_named(stopping.serve->pid(), "tavrin-engine");
  ASSERT_FALSE(engines.empty()) << cluster.tails();
  for (pid_t e : engines) ::kill(e, SIGSTOP);
  // Its peers go without a word, their engines with them.
  for (std::size_t i : {0u, 2u}) {
    cluster.members.at(i).serve->signal(SIGKILL);
    (void)cluster.members.at(i).serve->finish(seconds(20));
    cluster.members.at(i).serve.reset();
  }
  // A moment for the member to notice: the ring breaks and its calls to the engine hang.
  std::this_thread::sleep_for(seconds(3));

  const auto asked = steady_clock::now();
  stopping.serve->signal(SIGINT);
  const int status = stopping.serve->finish(seconds(30));
  const auto took = duration_cast<milliseconds>(steady_clock::now() - asked);
  std::cout << "stopped in " << took.count() << " ms\n";
  // 0 for a stop that finished its steps, 1 for one ended at its limit.
  EXPECT_TRUE(status == 0 || status == 1) << status << "\n" << cluster.tails();
  EXPECT_LT(took, seconds(8)) << cluster.tails();
  for (pid_t e : engines)
    EXPECT_FALSE(test_support::process_runs(e)) << "engine " << e << " was left";
  for (pid_t e : engines) ::kill(e, SIGKILL);  // none is left behind by a failed test either
  stopping.serve.reset();
}

}  // namespace
}  // namespace tavrin

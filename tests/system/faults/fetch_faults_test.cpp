// A member fetching a model when a holder fails it: three `serve` members on loopback, made from
// the command line as a person makes them; two of them hold a real model (added on each, as in a
// home where it was added on two computers) and have no room to run it, so that the plan puts the
// whole model on the third, which fetches it.
//  - the holder it fetches from is killed mid-fetch: the fetch moves to the other holder at once
//    and the model answers;
//  - its store's data file is deleted from under it while the model is stopped: the next run says
//    that this device lost it, fetches it again, and answers.
#include <gtest/gtest.h>

#include <signal.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "tavrin/test_support/eventually.hpp"
#include "tavrin/test_support/program.hpp"
#include "tavrin/test_support/python_env.hpp"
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

// The model is listed under the name of its file.
constexpr const char* kModel = "smollm2";
constexpr const char* kHello =
    R"({"messages":[{"role":"user","content":"Say hello."}],"max_tokens":8})";
constexpr const char* kFetching = "tavrin: fetching layers ";

long long ms_since(steady_clock::time_point from) {
  return duration_cast<milliseconds>(steady_clock::now() - from).count();
}

// Someone is at the computer: an administrator's change through its service goes ahead.
void confirm_presence(const ServeMember& m) {
  std::ofstream(m.data / "presence")
      << duration_cast<seconds>(system_clock::now().time_since_epoch()).count() << "\n";
}

class FetchFaults : public ::testing::Test {
 protected:
  void SetUp() override {
    auto model = test_support::hub_model("HuggingFaceTB/SmolLM2-135M-Instruct");
    ASSERT_TRUE(model) << model.error();
    auto settings =
        test_support::engine_member_settings(TAVRIN_NODE_BIN, tmp_.path, TAVRIN_ENGINE_BIN_DIR);
    cluster_.emplace(std::move(settings));
    ASSERT_TRUE(cluster_->make("Fetch faults"));
    const fs::path file = tmp_.path / (std::string(kModel) + ".gguf");
    std::error_code linked;
    fs::create_hard_link(*model, file, linked);
    if (linked) fs::copy_file(*model, file);
    for (std::size_t i = 0; i < 2; ++i) {
      Program add = cluster_->node(holder(i).data, {"model", "add", file.string()});
      ASSERT_EQ(add.finish(300s), 0) << holder(i).name << ": " << add.out << add.err;
    }
    ASSERT_TRUE(cluster_->serve_all());
    // Every member a voter that knows the others, so that the cluster outlives the holder it
    // loses whichever of them leads.
    ASSERT_TRUE(eventually(
        [&] {
          for (auto& m : cluster_->members) {
            const auto role = ServeCluster::raft_role(m);
            if (role != "leader" && role != "follower") return false;
            const auto at = m.serve->err.rfind("raft: ");
            if (m.serve->err.find("3 voters)", at) == std::string::npos) return false;
          }
          return true;
        },
        60s))
        << "the members did not all become voters\n"
        << cluster_->tails();
    // The holders have no room for a layer; the fetcher has room for the whole model.
    for (std::size_t i = 0; i < 2; ++i)
      ASSERT_TRUE(cluster_->set_budget(holder(i), std::uint64_t{1} << 20, 1)) << holder(i).name;
    ASSERT_TRUE(cluster_->set_budget(fetcher(), std::uint64_t{2} << 30, 2));
    ids_[0] = cluster_->node_id(holder(0)).substr(0, 10);
    ids_[1] = cluster_->node_id(holder(1)).substr(0, 10);
    ASSERT_EQ(ids_[0].size(), 10u);
    ASSERT_EQ(ids_[1].size(), 10u);
  }

  void TearDown() override {
    if (!cluster_) return;
    if (HasFailure()) {
      fetcher().serve->pump_now();
      std::cerr << "the fetcher's lines:\n" << fetcher().serve->err << "\n" << cluster_->tails();
    }
    for (auto& m : cluster_->members)
      if (m.serve && m.serve->running()) m.serve->signal(SIGCONT);
    cluster_->stop_all();
  }

  ServeMember& holder(std::size_t i) { return cluster_->members.at(i); }
  ServeMember& fetcher() { return cluster_->members.at(2); }

  // The model run on the fetcher alone (asked again while the members' measurements are still
  // on their way); false when the leader wrote no plan of one stage.
  ::testing::AssertionResult run_on_the_fetcher() {
    const std::string request = std::string(R"({"model":")") + kModel + R"("})";
    test_support::HttpAnswer answer;
    const bool planned = eventually(
        [&] {
          answer = cluster_->http(holder(0), "/tavrin.v1.ClusterService/RunModel", request);
          const auto plan = nlohmann::json::parse(answer.body, nullptr, false);
          return answer.status == 200 && plan.is_object() && plan.contains("plan") &&
                 plan["plan"].value("stages", nlohmann::json::array()).size() == 1;
        },
        60s);
    if (!planned)
      return ::testing::AssertionFailure() << "no plan of one stage on " << fetcher().name << ": "
                                           << answer.status << " " << answer.body.substr(0, 2000);
    std::cout << "the plan: " << answer.body.substr(0, 3000) << "\n";
    return ::testing::AssertionSuccess();
  }

  // The fetcher's lines from `from` on.
  std::string fetcher_lines(std::size_t from) {
    fetcher().serve->pump_now();
    const std::string& err = fetcher().serve->err;
    return from < err.size() ? err.substr(from) : std::string();
  }

  // Which holder a line "fetching layers ... from <id>" of the fetcher's names; -1 when none does.
  int fetching_from(const std::string& lines) {
    const auto at = lines.rfind(kFetching);
    if (at == std::string::npos) return -1;
    const std::string line = lines.substr(at, lines.find('\n', at) - at);
    for (int i = 0; i < 2; ++i)
      if (line.find(ids_[i]) != std::string::npos) return i;
    return -1;
  }

  bool answers() {
    return cluster_->http(fetcher(), "/v1/chat/completions", kHello, {}, 30s).status == 200;
  }

  test_support::TempFolder tmp_;
  std::optional<ServeCluster> cluster_;
  std::string ids_[2];
};

// The holder the fetcher fetches from, killed once the fetch is under way: the fetcher moves to
// the other holder within 3 s (it used to wait out two 30 s limits on the dead one), and the model
// answers.
TEST_F(FetchFaults, AHolderKilledMidFetchIsLeftForTheOther) {
  const std::size_t mark = fetcher().serve->err.size();
  ASSERT_TRUE(run_on_the_fetcher());
  int from = -1;
  ASSERT_TRUE(eventually([&] { return (from = fetching_from(fetcher_lines(mark))) >= 0; }, 120s))
      << "the fetcher did not begin a fetch from a holder";
  // Paused first, so that the fetch is still under way when it dies; then killed.
  ServeMember& gone = holder(static_cast<std::size_t>(from));
  gone.serve->signal(SIGSTOP);
  const auto killed = steady_clock::now();
  gone.serve->signal(SIGKILL);
  gone.serve->finish(10s);
  const std::size_t after = fetcher().serve->err.size();
  const int other = 1 - from;
  ASSERT_TRUE(eventually([&] { return fetching_from(fetcher_lines(after)) == other; }, 120s))
      << "the fetch did not move to the other holder";
  const auto moved = ms_since(killed);
  ASSERT_TRUE(eventually([&] { return answers(); }, 120s)) << "the model did not answer";
  std::cout << "the holder " << gone.name << " killed mid-fetch: the fetch moved to "
            << holder(static_cast<std::size_t>(other)).name << " after " << moved
            << " ms, the model answered after " << ms_since(killed) << " ms\n";
  EXPECT_LE(moved, 3000) << "the fetch moved " << moved << " ms after the holder was killed";
}

// The fetcher's store loses the model's data file while the model is stopped: the next run says
// that this device's store lost it, fetches it again from a holder and answers; no holder is
// blamed for it.
TEST_F(FetchFaults, AStoreThatLostItsDataFileFetchesAgain) {
  ASSERT_TRUE(run_on_the_fetcher());
  ASSERT_TRUE(eventually([&] { return answers(); }, 120s)) << "the model did not answer";
  confirm_presence(holder(0));
  const auto stopped = cluster_->http(holder(0), "/tavrin.v1.ClusterService/StopModel", "{}");
  ASSERT_EQ(stopped.status, 200) << stopped.body;
  ASSERT_TRUE(eventually(
      [&] { return test_support::children_named(fetcher().serve->pid(), "tavrin-engine").empty(); },
      60s))
      << "the fetcher's engine did not stop";
  // The store's data files: the blobs' bytes, each named after its hash.
  int deleted = 0;
  for (const auto& entry : fs::recursive_directory_iterator(fetcher().data))
    if (entry.is_regular_file() && entry.path().extension() == ".data")
      deleted += fs::remove(entry.path()) ? 1 : 0;
  ASSERT_GT(deleted, 0) << "no data file under " << fetcher().data;
  const std::size_t mark = fetcher().serve->err.size();
  ASSERT_TRUE(run_on_the_fetcher());
  ASSERT_TRUE(eventually([&] { return answers(); }, 300s)) << "the model did not answer again";
  // The loss is this device's, said as such (as a data file gone, or as the store's copy that no
  // longer matches the model's hash once the file is made anew); the bytes came again from a
  // holder, and no holder was blamed.
  const std::string lines = fetcher_lines(mark);
  EXPECT_TRUE(lines.find("this device's store lost its data file") != std::string::npos ||
              lines.find("does not match the model's hash") != std::string::npos)
      << lines;
  EXPECT_NE(lines.find(kFetching), std::string::npos) << lines;
  EXPECT_EQ(lines.find("did not come from"), std::string::npos) << lines;
}

}  // namespace
}  // namespace tavrin

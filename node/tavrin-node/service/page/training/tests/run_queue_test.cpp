// The rules of training runs that need no worker: the GPUs a recipe asks for and the arguments
// they give, a new run's id and description, a run's summary from the events it left, and the
// names of versions.
#include <gtest/gtest.h>

#include <fstream>
#include <regex>
#include <thread>

#include "tavrin/service/page/training/run_command.hpp"
#include "tavrin/service/page/training/run_folder.hpp"
#include "tavrin/service/page/training/run_queue.hpp"
#include "tavrin/service/page/training/run_summary.hpp"
#include "tavrin/service/page/training/version_workers.hpp"
#include "tavrin/test_support/eventually.hpp"
#include "tavrin/test_support/temp_folder.hpp"
#include "tool_fixture.hpp"
#include "worker_fixture.hpp"

namespace tavrin::service::page::training {
namespace {
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Json = nlohmann::ordered_json;
using Args = std::vector<std::string>;

TEST(RunCommand, TheGpusARecipeAsksFor) {
  struct Case {
    const char* recipe;
    std::uint32_t available;
    std::uint32_t want;
  };
  // The answer lies between 1 and what is available: 8 of 3 gives 3, and "all" of 0 still gives 1.
  // A value that is no positive number counts as 1. Only the [train] section is read, and there
  // the first of two lines wins.
  const Case cases[] = {
      {"[train]\ngpus = \"all\"\n", 2, 2},
      {"[train]\ngpus = \"all\"\n", 1, 1},
      {"[train]\ngpus = \"all\"\n", 0, 1},
      {"[train]\n  gpus = 8 # as many as there are\n", 3, 3},
      {"[train]\ngpus = +2\n", 3, 2},
      {"[train]\ngpus = 0\n", 3, 1},
      {"[train]\ngpus = \"some\"\n", 3, 1},
      {"[train]\ngpus = -2\n", 3, 1},
      {"[data]\ngpus = 4\n[train]\nsteps = 1\n", 4, 1},
      {"gpus = 4\n", 4, 1},
      {"[train]\ngpus = 2\ngpus = 4\n", 4, 2},
      {"", 4, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.recipe);
    // The count is handed in as a function so that it can be left out, and this notes whether it
    // was called.
    bool asked = false;
    EXPECT_EQ(run_gpus(c.recipe,
                       [&] {
                         asked = true;
                         return c.available;
                       }),
              c.want);
    // The driver is asked only when the recipe names a value.
    EXPECT_EQ(asked, recipe_gpus(c.recipe).has_value());
  }
}

using GpuCount = fixture::ToolFixture;

TEST_F(GpuCount, TheDriversListingWithinItsLimit) {
  EXPECT_EQ(count_gpus(), 0u);  // no nvidia-smi
  // Only the lines that begin with GPU are counted, so the MIG line adds nothing. The fake answers
  // to -L alone, which checks the argument as well.
  tool("nvidia-smi", "[ \"$1\" = -L ] && printf 'GPU 0: A\\nGPU 1: B\\nMIG 1g: C\\n'");
  EXPECT_EQ(count_gpus(), 2u);
  // A driver that hangs is cut at the limit and counts as none (waited for, it would list one).
  tool("nvidia-smi", "echo 'GPU 0: A'\nsleep 60");
  EXPECT_EQ(count_gpus(std::chrono::milliseconds(300)), 0u);
}

TEST(RunCommand, TheOneProcessAndTheLaunchForms) {
  const RunArgs plain{"/r/recipe.toml", "/data", "/r/out", 0, std::nullopt};
  const Args tail{"run", "/r/recipe.toml", "--data", "/data", "--out", "/r/out"};
  auto with = [](Args head, const Args& rest) {
    head.insert(head.end(), rest.begin(), rest.end());
    return head;
  };
  EXPECT_EQ(run_worker_args(plain, 1), with({"-m", "tavrin_train"}, tail));
  // From two GPUs on, the launch module comes in between, and "--" parts its own arguments from
  // those of the run.
  EXPECT_EQ(run_worker_args(plain, 2), with({"-m", "tavrin_train.launch", "--gpus=2", "--"}, tail));
  RunArgs measured = plain;
  measured.measure = 5;
  // Measuring stays in one process even with four GPUs. A measure of 0, as in `plain`, adds no
  // argument.
  EXPECT_EQ(run_worker_args(measured, 4),
            with(with({"-m", "tavrin_train"}, tail), {"--measure", "5"}));
  RunArgs based = plain;
  based.base = "";
  EXPECT_EQ(run_worker_args(based, 1), with({"-m", "tavrin_train"}, tail));
  based.base = "acme/base";
  EXPECT_EQ(run_worker_args(based, 1),
            with(with({"-m", "tavrin_train"}, tail), {"--base", "acme/base"}));
}

TEST(RunQueueRules, ANewRunsIdAndDescription) {
  // Two ids made directly one after the other have to differ, as a run's folder is named by its
  // id.
  const std::string a = new_run_id(), b = new_run_id();
  EXPECT_TRUE(std::regex_match(a, std::regex("run-[0-9]+-[0-9]{9}-[0-9]+"))) << a;
  EXPECT_TRUE(is_valid_run_id(a));
  EXPECT_NE(a, b);

  RunStart start{"r", "/data", std::nullopt, 0, "", ""};
  // Spaces, the colon, the brackets and the ü are dropped, which leaves the 10 characters
  // Myproject2. The name is cut at 40, so 30 of the 50 p remain.
  start.project = "My project: 2 (ü) " + std::string(50, 'p');
  // A dataset's name keeps its @ and its dash, so a version such as numbers@1 survives.
  start.dataset = "numbers@1 - ü!";
  EXPECT_EQ(run_record(start).dump(), Json({{"base", nullptr},
                                            {"data", "/data"},
                                            {"dataset", "numbers@1-"},
                                            {"project", "Myproject2" + std::string(30, 'p')}})
                                          .dump());
  start.base = "acme/base";
  EXPECT_EQ(run_record(start)["base"], "acme/base");
}

TEST(RunSummary, TheStateFromTheEventsLeft) {
  test_support::TempFolder dir;
  // This queue never starts a run, so run-1 is not live and its state can come from the files
  // alone.
  auto runs = std::make_shared<RunQueue>(dir.path, kGpuCountLimit);
  const fs::path run = dir.path / "run-1";
  fs::create_directories(run);
  std::ofstream(run / "recipe.toml") << "[recipe]\nid = \"lora\"\nversion = \"2\"\n";
  std::ofstream(run / "run.json") << R"({"project":"p","dataset":"d"})";
  std::ofstream(run / "pause") << "asked\n";
  struct Case {
    const char* name;
    std::string events;
    std::string state;
    Json reason;
  };
  // The line that is not JSON and the empty one must be passed over without losing the events
  // around them.
  const std::string steps = R"({"event":"started","recipe":"r@1","steps":9,"at_ms":5})"
                            "\n"
                            R"({"event":"step","step":3,"loss":0.5})"
                            "\nnot json\n\n";
  const Json crashed{{"code", "run.crashed"}, {"text", "gone"}};
  const std::string failed = R"({"event":"failed","code":"run.crashed","text":"gone"})"
                             "\n";
  // The later of "done" and "failed" decides the state, but the reason is kept from the "failed"
  // even if a "done" follows. The code run.stopped gives a state of its own, and a missing text
  // becomes null.
  const Case cases[] = {
      {"nothing yet", "", "ended", nullptr},
      {"crashed", steps + failed, "failed", crashed},
      {"stopped",
       steps + R"({"event":"failed","code":"run.stopped"})" + "\n",
       "stopped",
       {{"code", "run.stopped"}, {"text", nullptr}}},
      {"done then failed", steps + R"({"event":"done"})" + "\n" + failed, "failed", crashed},
      {"failed then done", steps + failed + R"({"event":"done"})" + "\n", "done", crashed},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Opening the file this way empties it first, so each case sees its own events only.
    std::ofstream(run / "events.jsonl") << c.events;
    const Json s = run_summary("run-1", run, *runs);
    EXPECT_EQ(s["state"], c.state);
    EXPECT_EQ(s["reason"], c.reason);
    EXPECT_EQ(s["project"], "p");
    EXPECT_EQ(s["dataset"], "d");
    // The pause is shown of a live run only.
    EXPECT_EQ(s["pause"], nullptr);
    EXPECT_EQ(s["place"], nullptr);
    // Before any event the recipe's name is put together from recipe.toml. Afterwards the one in
    // the "started" event is used, here r@1 and not lora@2.
    if (c.events.empty()) {
      EXPECT_EQ(s["recipe"], "lora@2");
      EXPECT_EQ(s["step"], nullptr);
    } else {
      EXPECT_EQ(s["recipe"], "r@1");
      EXPECT_EQ(s["step"], 3);
      EXPECT_EQ(s["loss"], 0.5);
      EXPECT_EQ(s["steps"], 9);
      EXPECT_EQ(s["began"], 5);
    }
  }
  std::string keys;
  for (const auto& [key, value] : run_summary("run-1", run, *runs).items()) keys += key + " ";
  EXPECT_EQ(keys, "began dataset id loss pause place project reason recipe state step steps ");
}

using RunStarts = jobs::fixture::WorkerFixture;

std::vector<std::string> lines(const fs::path& path) {
  std::vector<std::string> out;
  std::ifstream in(path);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

TEST_F(RunStarts, ARunWhoseWorkerDoesNotStartAtOnceFailsAndKeepsWhatWasWritten) {
  ::setenv("TAVRIN_PYTHON", (tmp / "no-python").c_str(), 1);
  auto runs = std::make_shared<RunQueue>(data, kGpuCountLimit);
  // The queue is empty, so the worker is started within this call and its failure comes back to
  // the caller.
  auto made = runs->create_run(RunStart{"[recipe]\n", data.string(), std::nullopt, 0, "", ""});
  ASSERT_FALSE(made);
  std::vector<fs::path> folders;
  // A failed start returns no id, so the run's folder is found by listing. There must be exactly
  // one.
  for (const auto& entry : fs::directory_iterator(runs_folder(data)))
    folders.push_back(entry.path());
  ASSERT_EQ(folders.size(), 1u);
  const fs::path run = folders.front();
  for (const char* kept : {"recipe.toml", "run.json", "out", "worker.log"})
    EXPECT_TRUE(fs::exists(run / kept)) << kept;
  EXPECT_FALSE(fs::exists(run / "waiting.json"));
  const auto events = lines(run / "events.jsonl");
  ASSERT_EQ(events.size(), 1u);
  // The event carries the same message that the caller got, so the run's page can tell the reason
  // later.
  EXPECT_EQ(Json::parse(events[0])["text"], std::string(kWorkerDidNotStart) + made.error().message);
  EXPECT_EQ(run_summary(run.filename().string(), run, *runs)["state"], "failed");
}

TEST_F(RunStarts, AQueuedRunThatDoesNotStartGivesWayToTheNext) {
  // Every run waits for its input to close.
  scenario({{"", Json::array({{{"wait_input", true}}})}});
  auto runs = std::make_shared<RunQueue>(data, kGpuCountLimit);
  const RunStart start{"[recipe]\n", data.string(), std::nullopt, 0, "", ""};
  // Nothing runs yet, so the first run starts at once. The other two wait, and their places count
  // from 1.
  const std::string first = *runs->create_run(start);
  const std::string lost = *runs->create_run(start);
  const std::string third = *runs->create_run(start);
  EXPECT_TRUE(runs->is_running(first));
  EXPECT_EQ(runs->place(lost), 1u);
  EXPECT_EQ(runs->place(third), 2u);
  EXPECT_TRUE(runs->move_first(third));
  // Moving a run that is already in front succeeds and changes nothing.
  EXPECT_TRUE(runs->move_first(third));
  EXPECT_EQ(runs->place(third), 1u);
  // Puts the order at lost, third, so that the run that cannot start is tried before the one that
  // can.
  EXPECT_TRUE(runs->move_first(lost));
  // Its folder gone, the front run cannot start where it would run; the next one starts.
  fs::remove_all(runs_folder(data) / lost);
  // Closing its input ends the first worker, and that end is what sets the queue going; nothing
  // here calls for the next start.
  EXPECT_TRUE(runs->close_input(first));
  EXPECT_TRUE(test_support::eventually([&] { return runs->is_running(third); }, 30s, 50ms));
  // The run that could not start has left the queue and is not put back for another try.
  EXPECT_FALSE(runs->place(lost));
  // The file marks a waiting run, so it has to be gone once the run has started.
  EXPECT_FALSE(fs::exists(runs_folder(data) / third / "waiting.json"));
  EXPECT_TRUE(runs->close_input(third));
  // Waits for the last worker to end, so that none is still running when the fixture is taken
  // down.
  EXPECT_TRUE(test_support::eventually([&] { return !runs->is_running(third); }, 30s, 50ms));
}

TEST(RunSummary, TheRecipesName) {
  struct Case {
    const char* recipe;
    Json want;
  };
  // Without an id there is no name, even if a version is given. Spaces around the section's header
  // do not matter. Of two ids the last one wins, unlike the GPUs above, where the first line does.
  const Case cases[] = {
      {"[recipe]\nid = \"lora\"\nversion = 2\n", "lora@2"},
      {"[recipe]\nid = \"lora\"\n", "lora"},
      {"[recipe]\nversion = 2\n", nullptr},
      {"[other]\nid = \"lora\"\n", nullptr},
      {"  [recipe]  \nid = \"a\"\nid = \"b\"\n", "b"},
      {"", nullptr},
  };
  for (const auto& c : cases) EXPECT_EQ(recipe_name(c.recipe), c.want) << c.recipe;
}

TEST(VersionNames, WhatANameIsMadeOf) {
  struct Case {
    std::string text;
    std::string want;
  };
  // Letters are lowered, each run of other characters becomes one dash, and dashes at the ends go.
  // The cut to 48 comes after that: 47 letters, a dash and b make 49, so the dash ends the name.
  // The last case begins with the Kelvin sign, U+212A, whose Unicode lower case is a plain k, so
  // lowering happens before other characters are replaced.
  const Case cases[] = {
      {"  My Detector 2! ", "my-detector-2"},
      {"--a__b--", "a-b"},
      {"???", ""},
      {"\xC3\xA9t\xC3\xA9 model", "t-model"},
      {std::string(60, 'a'), std::string(48, 'a')},
      {std::string(47, 'a') + " b", std::string(47, 'a') + "-"},
      {"\xE2\x84\xAA"
       "elvin",
       "kelvin"},
  };
  for (const auto& c : cases) EXPECT_EQ(version_name(c.text), c.want) << c.text;
  // 5, 8 and 16 are taken as asked; 7, 0 and 255 fall back to 4.
  for (const auto& [asked, bits] : std::vector<std::pair<unsigned, unsigned>>{
           {8, 8}, {5, 5}, {16, 16}, {7, 4}, {0, 4}, {255, 4}})
    EXPECT_EQ(publish_bits(asked), bits) << asked;
}

}  // namespace
}  // namespace tavrin::service::page::training

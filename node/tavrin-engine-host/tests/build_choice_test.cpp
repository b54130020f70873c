/*
 * Checks which engine program EngineBuildChoice picks, the reason it gives and how long it
 * remembers the pick. A World holds the scripted processor, driver, file, clock and probe answers,
 * and facts() wraps them in callbacks that read it live. A test can therefore change a field
 * between two choose() calls and the same choice object sees the change. Probe counts and printed
 * lines show whether an answer was worked out anew or remembered. The World must outlive the
 * choice and also a probe still running on its own thread.
 */
#include <gtest/gtest.h>

#include <memory>
#include <set>
#include <thread>

#include "tavrin/engine_host/build_choice.hpp"

using namespace tavrin::engine_host;
namespace fs = std::filesystem;

namespace {

struct World {
  bool features = true;
  bool loader = true;
  int probe_answer = 1;  // 1 yes, 0 no, -1 hangs past the wait
  std::set<std::string> files;
  // Moves only when a test adds to it, so minutes or hours pass without waiting.
  std::chrono::steady_clock::time_point now{};
  std::vector<std::string> printed;
  int probes = 0;

  // The callbacks capture this, so the World must stay at one address for as long as they may be
  // called.
  EngineBuildChoice::Facts facts() {
    EngineBuildChoice::Facts f;
    f.cpu_features = [this] { return features; };
    f.vulkan_loader = [this] { return loader; };
    f.probe = [this](const fs::path&) {
      ++probes;
      // Sleeps 300 ms against a probe_wait of 100 ms, then returns true because -1 is not 0. The
      // hanging case can thus end in "found no GPU" only by the wait running out, not by the
      // probe's answer.
      if (probe_answer < 0) std::this_thread::sleep_for(std::chrono::milliseconds(300));
      return probe_answer != 0;
    };
    f.exists = [this](const fs::path& p) { return files.count(p.string()) > 0; };
    f.now = [this] { return now; };
    f.print = [this](const std::string& s) { printed.push_back(s); };
    f.probe_wait = std::chrono::milliseconds(100);
    return f;
  }
};

}  // namespace

TEST(BuildChoice, SiblingNames) {
  EXPECT_EQ(path_beside_with_name("/opt/t/tavrin-engine.exe", "gpu"),
            fs::path("/opt/t/tavrin-engine-gpu.exe"));
  EXPECT_EQ(path_beside_with_name("/opt/t/my-engine.exe", "base"),
            fs::path("/opt/t/my-engine-base.exe"));
  EXPECT_EQ(path_beside_with_name("engine", "gpu"), fs::path("engine-gpu"));
}

TEST(BuildChoice, Cases) {
  const std::string def = "/p/tavrin-engine", base = "/p/tavrin-engine-base",
                    gpu = "/p/tavrin-engine-gpu";
  // A GPU engine that is present but passed over adds its cause after a semicolon. With no such
  // file, as in the first row, the reason is silent about a GPU.
  struct Case {
    bool features, loader;
    int probe;
    std::set<std::string> files;
    std::string path, reason;
  } cases[] = {
      {true, true, 1, {}, def, "the processor's engine (AVX2, or the dot product on arm64)"},
      {false,
       true,
       1,
       {base},
       base,
       "the base engine, for a processor without AVX2 or the dot product"},
      {false,
       true,
       1,
       {},
       def,
       "the processor's engine; this processor has no AVX2 and no base engine sits beside it"},
      {false,
       true,
       1,
       {base, gpu},
       base,
       "the base engine, for a processor without AVX2 or the dot product; the GPU engine needs "
       "AVX2"},
      {true,
       false,
       1,
       {gpu},
       def,
       "the processor's engine (AVX2, or the dot product on arm64); no GPU driver installed "
       "Vulkan"},
      {true,
       true,
       0,
       {gpu},
       def,
       "the processor's engine (AVX2, or the dot product on arm64); the GPU engine found no GPU"},
      {true,
       true,
       -1,
       {gpu},
       def,
       "the processor's engine (AVX2, or the dot product on arm64); the GPU engine found no GPU"},
      {true, true, 1, {gpu}, gpu, "the GPU's engine (Vulkan)"},
  };
  std::vector<std::unique_ptr<World>> worlds;  // kept until the late probe threads have ended
  for (const auto& c : cases) {
    // Each World is allocated on its own, so growth of the vector does not move one that a probe
    // thread still uses.
    World& w = *worlds.emplace_back(std::make_unique<World>());
    w.features = c.features;
    w.loader = c.loader;
    w.probe_answer = c.probe;
    w.files = c.files;
    EngineBuildChoice choice(w.facts());
    EXPECT_EQ(choice.choose(def), fs::path(c.path)) << c.reason;
    EXPECT_EQ(choice.reason(), c.reason);
    EXPECT_EQ(choice.is_gpu(), c.path == gpu);
    ASSERT_EQ(w.printed.size(), 1u);
    EXPECT_EQ(w.printed[0], "tavrin: " + c.reason + " (" + c.path + ")\n");
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(400));  // the late probe threads end
}

TEST(BuildChoice, RememberedChoices) {
  const std::string def = "/p/tavrin-engine", gpu = "/p/tavrin-engine-gpu";
  // A processor choice is made again after 10 minutes; the same path prints once.
  World w;
  EngineBuildChoice cpu(w.facts());
  cpu.choose(def);
  w.now += std::chrono::minutes(5);
  cpu.choose(def);
  w.now += std::chrono::minutes(6);
  w.files = {gpu};
  // The clock now stands 11 minutes past the first choice but only 6 past the second call. The
  // single probe expected below shows that a remembered answer does not renew its own 10 minutes.
  w.probe_answer = 0;
  EXPECT_EQ(cpu.choose(def), fs::path(def));
  EXPECT_EQ(w.probes, 1);
  // The reason has gained its GPU part by now, yet nothing new is printed, since the path is the
  // same.
  EXPECT_EQ(w.printed.size(), 1u);
  // A GPU choice lasts: later calls never probe again.
  World g;
  g.files = {gpu};
  EngineBuildChoice gc(g.facts());
  gc.choose(def);
  g.now += std::chrono::hours(5);
  EXPECT_EQ(gc.choose(def), fs::path(gpu));
  EXPECT_EQ(g.probes, 1);
  // Either is made anew for another default path (the program a changed setting names).
  const std::string other = "/q/tavrin-engine";
  // Only the /p GPU engine is in the file set, so the new default path falls back to itself.
  EXPECT_EQ(gc.choose(other), fs::path(other));
  EXPECT_EQ(cpu.choose(other), fs::path(other));
}

TEST(BuildChoice, AForgottenGpuChoiceIsMadeAgainAndTheProcessorsEngineTakesOver) {
  const std::string def = "/p/tavrin-engine", gpu = "/p/tavrin-engine-gpu";
  World w;
  w.files = {gpu};
  EngineBuildChoice choice(w.facts());
  ASSERT_EQ(choice.choose(def), fs::path(gpu));
  // The GPU went away: the next call probes again, finds none, and no longer reads as a GPU choice.
  w.probe_answer = 0;
  choice.forget();
  EXPECT_FALSE(choice.is_gpu());
  EXPECT_EQ(choice.choose(def), fs::path(def));
  EXPECT_EQ(w.probes, 2);
  EXPECT_FALSE(choice.is_gpu());
  // The path changed from the GPU engine to the default one, so a second line is printed.
  ASSERT_EQ(w.printed.size(), 2u);
  EXPECT_EQ(w.printed[1],
            "tavrin: the processor's engine (AVX2, or the dot product on arm64); the GPU engine "
            "found no GPU (" +
                def + ")\n");
  // It lasts as a processor choice does; a GPU that comes back is found by a later choice.
  EXPECT_EQ(choice.choose(def), fs::path(def));
  // The clock has not moved since the last choice, so the remembered answer is used without a
  // third probe.
  EXPECT_EQ(w.probes, 2);
}

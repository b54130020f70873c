// The GPU listing through an engine, against the fake engine: what it lists, and a wedged engine
// cut at the deadline with what it had said by then.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <random>

#include "tavrin/engine_host/probes.hpp"

namespace fs = std::filesystem;
using namespace tavrin::engine_host;

namespace {

// An engine program that is the fake engine with these options.
class FakeProgram {
 public:
  explicit FakeProgram(const std::string& options)
      : path_(fs::temp_directory_path() /
              ("tavrin-fake-gpu-" + std::to_string(std::random_device{}()))) {
    std::ofstream(path_) << "#!/bin/sh\nexec '" << TAVRIN_FAKE_ENGINE << "' \"$@\" " << options
                         << "\n";
    fs::permissions(path_, fs::perms::owner_all);
  }
  ~FakeProgram() {
    std::error_code ec;
    fs::remove(path_, ec);
  }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

}  // namespace

TEST(ProbeGpus, ListsAndTimesEveryGpu) {
  FakeProgram two("--gpus 2");
  auto listed = probe_gpus(two.path());
  ASSERT_TRUE(listed) << listed.error().display();
  ASSERT_EQ(listed->size(), 2u);
  for (std::size_t i = 0; i < 2; ++i) {
    const GpuProbe& g = (*listed)[i];
    EXPECT_EQ(g.name, "fake gpu " + std::to_string(i));
    EXPECT_EQ(g.backend, 4);
    EXPECT_EQ(g.total, 8ull << 30);
    EXPECT_EQ(g.free, 6ull << 30);
    EXPECT_TRUE(g.probed);
    EXPECT_EQ(g.bandwidth, 800.0);  // the fake answers with the 800 ms budget it was given
  }
  // A listing for a person leaves the GPUs untimed.
  listed = probe_gpus(two.path(), std::chrono::seconds(30), GpuTiming::ListOnly);
  ASSERT_TRUE(listed) << listed.error().display();
  ASSERT_EQ(listed->size(), 2u);
  for (const GpuProbe& g : *listed) EXPECT_FALSE(g.probed) << g.name;
  FakeProgram none("--gpus 0");
  listed = probe_gpus(none.path());
  ASSERT_TRUE(listed) << listed.error().display();
  EXPECT_TRUE(listed->empty());
  auto missing = probe_gpus("/nonexistent/tavrin-engine-gpu");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind, EngineError::Kind::Process);
}

TEST(ProbeGpus, AWedgedEngineIsCutAtTheDeadline) {
  struct Case {
    const char* options;
    bool listed;  // whether the list came before the engine wedged
  };
  for (const Case& c : {Case{"--gpus 1 --hang-probe", true}, Case{"--hang", false}}) {
    SCOPED_TRACE(c.options);
    FakeProgram wedged(c.options);
    const auto t0 = std::chrono::steady_clock::now();
    auto listed = probe_gpus(wedged.path(), std::chrono::milliseconds(500));
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(5));
    if (c.listed) {
      ASSERT_TRUE(listed) << listed.error().display();
      ASSERT_EQ(listed->size(), 1u);
      EXPECT_EQ(listed->front().name, "fake gpu 0");
      EXPECT_FALSE(listed->front().probed);
    } else {
      ASSERT_FALSE(listed);
      EXPECT_TRUE(listed.error().is(tavrin::ErrorKind::TimedOut)) << listed.error().display();
    }
  }
}

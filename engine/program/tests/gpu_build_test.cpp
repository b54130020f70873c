// The GPU build of the engine on this computer's Vulkan devices. Mesa's software driver
// (lavapipe) presents a device of the CPU type: hidden from the device list unless
// TAVRIN_VULKAN_CPU_DEVICES is 1, then listed, timed and computing as a GPU.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <random>

#include "tavrin/engine_host/build_choice.hpp"
#include "tavrin/engine_host/operations.hpp"
#include "tavrin/engine_host/probes.hpp"
#include "tavrin/fixture/fixture.hpp"

namespace fs = std::filesystem;
using namespace tavrin::engine_host;

namespace {

const fs::path kGpuEngine = fs::path(TAVRIN_ENGINE_BIN_DIR) / "tavrin-engine-gpu";

// The environment of the engines a test starts: set for the test's scope, restored after.
class Env {
 public:
  Env(const char* name, const char* value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    if (value)
      ::setenv(name, value, 1);
    else
      ::unsetenv(name);
  }
  ~Env() {
    if (old_)
      ::setenv(name_, old_->c_str(), 1);
    else
      ::unsetenv(name_);
  }

 private:
  const char* name_;
  std::optional<std::string> old_;
};

std::string text(const EngineError& e) { return e.display(); }

// A tiny model, removed when the tests end: the software device runs it in a few seconds.
struct Model {
  fs::path path = fs::temp_directory_path() /
                  ("tavrin-gpu-build-" + std::to_string(std::random_device{}()) + ".gguf");
  Model() {
    tavrin::fixture::ModelSpec s;
    s.arch = "llama";
    s.n_layer = 3;
    s.seed = 5;
    auto r = tavrin::fixture::write_model(s, path);
    EXPECT_TRUE(r) << (r ? "" : r.error().message);
  }
  ~Model() {
    std::error_code ec;
    fs::remove(path, ec);
  }
};
fs::path model() {
  static const Model m;
  return m.path;
}

std::int32_t greedy(EngineHandle& h, const EngineShard& s,
                    const std::vector<std::int32_t>& prompt) {
  auto out = run(h, s, {.input = std::span<const std::int32_t>(prompt), .request_id = 1});
  EXPECT_TRUE(out) << (out ? "" : text(out.error()));
  if (!out) return -1;
  const auto* logits = reinterpret_cast<const float*>(out->data);
  std::int32_t best = 0;
  for (std::uint32_t i = 1; i < out->width; ++i)
    if (logits[i] > logits[best]) best = static_cast<std::int32_t>(i);
  return best;
}

}  // namespace

TEST(GpuBuild, TheSoftwareDeviceIsNoGpuUnlessAdmitted) {
  Env visible("GGML_VK_VISIBLE_DEVICES", nullptr);
  {
    Env admit("TAVRIN_VULKAN_CPU_DEVICES", nullptr);
    auto listed = probe_gpus(kGpuEngine);
    ASSERT_TRUE(listed) << text(listed.error());
    EXPECT_TRUE(listed->empty());
    EXPECT_FALSE(probe_gpu_build(kGpuEngine));
  }
  for (const char* other : {"0", "yes", ""}) {
    Env admit("TAVRIN_VULKAN_CPU_DEVICES", other);
    auto listed = probe_gpus(kGpuEngine);
    ASSERT_TRUE(listed) << text(listed.error());
    EXPECT_TRUE(listed->empty()) << "TAVRIN_VULKAN_CPU_DEVICES=" << other;
  }
}

TEST(GpuBuild, AdmittedSoftwareDeviceIsListedTimedAndComputes) {
  Env visible("GGML_VK_VISIBLE_DEVICES", nullptr);
  Env admit("TAVRIN_VULKAN_CPU_DEVICES", "1");
  // Timing the software device takes about 25 s of the 30 the node allows; a busy machine, or a
  // fresh one whose driver has yet to build the programs it times, may need longer.
  auto listed = probe_gpus(kGpuEngine, std::chrono::minutes(3));
  ASSERT_TRUE(listed) << text(listed.error());
  ASSERT_EQ(listed->size(), 1u);
  const GpuProbe& gpu = listed->front();
  EXPECT_EQ(gpu.backend, 4);  // Vulkan
  EXPECT_NE(gpu.name.find("llvmpipe"), std::string::npos) << gpu.name;
  EXPECT_GT(gpu.total, 0u);
  EXPECT_LE(gpu.free, gpu.total);
  EXPECT_TRUE(gpu.probed);
  EXPECT_GT(gpu.bandwidth, 0);
  EXPECT_GT(gpu.flops, 0);
  EXPECT_TRUE(probe_gpu_build(kGpuEngine));

  auto h = start_engine(kGpuEngine.string(), 4 << 20);
  ASSERT_TRUE(h) << text(h.error());
  auto none = probe_gpu(*h, 1, std::chrono::milliseconds(10));
  ASSERT_FALSE(none);
  EXPECT_EQ(text(none.error()), "engine: InvalidArgument: there is no GPU 1");

  // The whole model with two of its three layers and the head on the device, against the
  // processor: the same greedy token.
  LoadOptions o;
  o.path = model().string();
  o.layer_start = 0;
  o.layer_end = 4;
  o.max_tokens = 64;
  o.backend = 1;
  auto cpu = load_shard(*h, o);
  ASSERT_TRUE(cpu) << text(cpu.error());
  EXPECT_EQ(cpu->backend, 1);
  o.backend = 4;
  o.gpu = GpuChoice{0, 2};
  // As the node passes it: the speed the device measured, which its runs are given time for.
  o.gpu_speed = gpu.flops;
  auto on_gpu = load_shard(*h, o);
  ASSERT_TRUE(on_gpu) << text(on_gpu.error());
  EXPECT_EQ(on_gpu->backend, 4);
  for (auto id : {cpu->id, on_gpu->id}) ASSERT_TRUE(set_threads(*h, id, 2));
  auto prompt = tokenize(*h, cpu->id, "The sky is", true);
  ASSERT_TRUE(prompt);
  EXPECT_EQ(greedy(*h, *cpu, *prompt), greedy(*h, *on_gpu, *prompt));
  (void)shutdown(std::move(*h));
}

TEST(GpuBuild, ALoaderWithoutAWorkingDriverListsNothing) {
  Env visible("GGML_VK_VISIBLE_DEVICES", nullptr);
  Env admit("TAVRIN_VULKAN_CPU_DEVICES", "1");
  // No driver file at all, and a "driver" that is no driver: the loader finds no device either way.
  const fs::path broken = fs::temp_directory_path() /
                          ("tavrin-broken-icd-" + std::to_string(std::random_device{}()) + ".json");
  {
    std::FILE* f = std::fopen(broken.c_str(), "w");
    ASSERT_NE(f, nullptr);
    std::fputs(
        R"({"file_format_version":"1.0.0","ICD":{"library_path":"libm.so.6","api_version":"1.3.0"}})",
        f);
    std::fclose(f);
  }
  for (const fs::path& drivers : {fs::path("/nonexistent/icd.json"), broken}) {
    Env files("VK_ICD_FILENAMES", drivers.c_str());
    Env driver_files("VK_DRIVER_FILES", drivers.c_str());
    auto listed = probe_gpus(kGpuEngine);
    ASSERT_TRUE(listed) << drivers << ": " << text(listed.error());
    EXPECT_TRUE(listed->empty()) << drivers;
    EXPECT_FALSE(probe_gpu_build(kGpuEngine)) << drivers;
  }
  fs::remove(broken);
}

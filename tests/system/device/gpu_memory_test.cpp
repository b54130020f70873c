// The GPU memory of the engines against other programs', as the kernel's DRM clients tell it: the
// GPU build of a real engine lists its devices and holds them while the node's reading looks at
// the processes. Whatever the devices write, the engine's part of the per-process counter is what
// the fdinfo reading found for it. Mesa's software device (llvmpipe) opens no device file and so
// writes nothing: the reading then finds nothing for the engine, and the test says so.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <string>
#include <vector>

#include "tavrin/engine_host/operations.hpp"
#include "tavrin/engine_host/transport.hpp"
#include "tavrin/platform/gpu_counters.hpp"

namespace tavrin {
namespace {

namespace fs = std::filesystem;

TEST(GpuMemory, TheEnginesDeviceFilesAreReadAsItsOwn) {
  ::setenv("TAVRIN_VULKAN_CPU_DEVICES", "1", 1);
  const fs::path gpu_engine = fs::path(TAVRIN_ENGINE_BIN_DIR) / "tavrin-engine-gpu";
  auto engine = engine_host::start_engine(gpu_engine.string(), 1 << 20);
  ::unsetenv("TAVRIN_VULKAN_CPU_DEVICES");
  ASSERT_TRUE(engine) << engine.error().display();
  auto devices = engine_host::list_devices(*engine);
  ASSERT_TRUE(devices) << devices.error().display();
  bool software_only = true;
  for (const auto& d : *devices) {
    std::cout << "the engine lists " << d.name << " (backend " << d.backend << ", "
              << d.memory_total << " bytes)\n";
    if (d.backend != 1 && d.name.find("llvmpipe") == std::string::npos) software_only = false;
  }

  const auto pid = static_cast<std::uint32_t>(engine->process().pid());
  const auto reading = platform::drm_process_memory("/proc");
  std::vector<platform::DrmProcessMemory> ours;
  for (const auto& p : reading.processes)
    if (p.pid == pid) ours.push_back(p);
  const std::string prefix = "pid_" + std::to_string(pid) + "_";
  std::vector<platform::CounterInstance> counted;
  for (auto& i : platform::gpu_counter_query("\\GPU Process Memory(*)\\Dedicated Usage"))
    if (i.name.starts_with(prefix)) counted.push_back(i);

  ASSERT_EQ(counted.size(), ours.size());
  for (std::size_t i = 0; i < ours.size(); ++i) {
    std::cout << "the engine holds " << ours[i].bytes << " bytes on " << ours[i].adapter << "\n";
    EXPECT_EQ(counted[i].name, prefix + "adapter_" + ours[i].adapter);
  }
  if (software_only) {
    EXPECT_TRUE(ours.empty()) << "a software device with a DRM client";
    std::cout << "the software device writes no DRM fdinfo: the reading finds nothing for the "
                 "engine ("
              << reading.processes.size() << " readings of other processes)\n";
  } else {
    EXPECT_FALSE(ours.empty()) << "the engine holds a GPU but no DRM client of it was read";
  }
  EXPECT_TRUE(engine_host::shutdown(std::move(*engine)));
}

}  // namespace
}  // namespace tavrin

#pragma once
// This device's description as it announces itself, and the `info` command's texts of it.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "tavrin/common/error.hpp"
#include "tavrin/engine_host/engine_location.hpp"
#include "tavrin/v1/device.hpp"

namespace tavrin::device {

// The Platform numbering of the cluster's messages.
enum PlatformValue : std::uint32_t {
  kPlatformUnspecified = 0,
  kPlatformLinux = 1,
  kPlatformWindows = 2,
  kPlatformMacos = 3,
  kPlatformAndroid = 4,
  kPlatformIos = 5,
  kPlatformBrowser = 6,
};

struct AcceleratorFacts {
  std::string name;
  std::uint32_t backend = 0;  // the Backend numbering
  std::uint64_t memory_bytes = 0;
  float measured_fp16_tflops = 0;
  float measured_bandwidth_gbps = 0;
  bool accuracy_gate_passed = false;
  bool shares_memory = false;
};

// The fields of the cluster's DeviceInfo that this device fills itself.
struct DeviceFacts {
  std::string name;
  std::uint32_t platform = kPlatformLinux;
  std::string os_version;
  std::string cpu_model;
  std::uint32_t cpu_cores = 0;
  std::uint64_t memory_total_bytes = 0;
  std::vector<AcceleratorFacts> accelerators;
  std::uint32_t measured_disk_read_mbps = 0;
  std::string agent_version = "0.1.0";
  std::uint32_t ledger_version = 2;
  std::uint32_t ring_version = 2;
};

// One device that the engine lists, with its measurement when it was measured.
struct ListedGpu {
  std::string name;
  std::uint32_t backend = 0;
  std::uint64_t total_bytes = 0;
  std::uint64_t free_bytes = 0;
  bool integrated = false;
  double bandwidth_bytes_per_s = 0;  // 0 when not measured
  double flops = 0;
};

// The engine's device listing: given the engine program, the listed devices or a failure.
using GpuLister =
    std::function<Result<std::vector<ListedGpu>>(const std::filesystem::path& engine)>;
// The GPU memory in use, from the system, when it can be read.
using GpuMemoryCounter = std::function<std::optional<std::uint64_t>()>;

// What the parts of the node that know the engine's builds and devices pass in. Left empty, the
// engine's base path is taken and no GPU is listed.
struct EngineProbes {
  engine_host::EngineBuildChooser choose_build;
  GpuLister list_gpus;
  GpuMemoryCounter gpu_memory_in_use;
};

// Who asks. `info` describes the device to a person: the GPUs' names and memory without timing
// them, and the engine choice said in its own lines rather than also on standard error. The
// service times each GPU for the placement and announces its choice as every engine starter does.
enum class ProbeUse { Describe, Serve };

// The real ones: the process's choice of engine build, the engine's list of GPUs (given up after
// 30 seconds), and the system's count of GPU memory in use.
EngineProbes engine_probes(ProbeUse use);

// The largest total GPU memory seen so far in this process; only ever raised.
std::atomic<std::uint64_t>& largest_gpu_bytes();

// Lists the engine's devices on a thread of its own and waits at most `wait` for them; without a
// lister, none.
std::vector<AcceleratorFacts> probe_accelerators(
    const std::filesystem::path& engine, const GpuLister& lister,
    const GpuMemoryCounter& counter = {},
    std::chrono::milliseconds wait = std::chrono::seconds(30));
// Turns one listed device into an accelerator, given the GPU memory in use when it is known.
AcceleratorFacts accelerator_from(const ListedGpu& gpu, std::optional<std::uint64_t> in_use);

// The processor cores that this device's description counts: the physical ones, or the logical
// processors where the physical count is unknown.
std::uint32_t processor_cores();

DeviceFacts describe_this_device(const EngineProbes& probes = {});
// The accelerators as the cluster's messages carry them.
std::vector<v1::Accelerator> to_accelerators(const std::vector<AcceleratorFacts>& facts);

// The `info` texts: lines of labelled facts, or one JSON object with its keys in order.
std::string info_text(const DeviceFacts& device, const nlohmann::json& engine);
std::string info_json(const DeviceFacts& device, const nlohmann::json& engine);

std::string platform_name(std::uint32_t platform);      // "PLATFORM_LINUX"
std::string backend_name(std::uint32_t backend);        // "BACKEND_VULKAN"
std::string backend_short_name(std::uint32_t backend);  // "Vulkan"

}  // namespace tavrin::device

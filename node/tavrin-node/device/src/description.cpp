// This device's description as it announces itself, and the `info` texts of it.
#include "tavrin/device/description.hpp"

#include <fmt/format.h>

#include <future>
#include <thread>

#include "tavrin/engine_host/build_choice.hpp"
#include "tavrin/engine_host/engine_location.hpp"
#include "tavrin/engine_host/probes.hpp"
#include "tavrin/platform/gpu_counters.hpp"
#include "tavrin/platform/phone.hpp"
#include "tavrin/platform/system_facts.hpp"

namespace tavrin::device {
namespace fs = std::filesystem;
namespace {

// Gathers what the machine and the engine program report into one DeviceFacts record and renders
// it as `info` text, as JSON and as protocol accelerators. engine_probes bundles the calls that
// pick an engine, list its GPUs and read the GPU memory in use. describe_this_device hands them to
// probe_accelerators, which runs the listing under a time limit and converts each GPU with
// accelerator_from. Probing also raises a process-wide maximum of GPU memory, kept in
// largest_gpu_bytes.
constexpr const char* kBackendNames[] = {"UNSPECIFIED", "CPU",    "CUDA",    "HIP",   "VULKAN",
                                         "METAL",       "OPENCL", "HEXAGON", "SYCL",  "CANN",
                                         "WEBGPU",      "MLX",    "VLLM",    "SGLANG"};
// Same order and length as kBackendNames, since the backend number indexes both: entry 4 is Vulkan
// in each. The bound of 13 in the two lookups below has to move with them.
constexpr const char* kBackendShort[] = {"Unspecified", "Cpu",    "Cuda",    "Hip",   "Vulkan",
                                         "Metal",       "Opencl", "Hexagon", "Sycl",  "Cann",
                                         "Webgpu",      "Mlx",    "Vllm",    "Sglang"};
constexpr const char* kPlatformNames[] = {"UNSPECIFIED", "LINUX", "WINDOWS", "MACOS",
                                          "ANDROID",     "IOS",   "BROWSER"};

}  // namespace

EngineProbes engine_probes(ProbeUse use) {
  EngineProbes p;
  // The choice is recorded where `info` and the engine description read it.
  if (use == ProbeUse::Serve) {
    p.choose_build = [](const fs::path& base) {
      auto path = engine_host::choose_engine_build(base);
      // Recorded after the choice, because the reason and the GPU flag are read from the chooser
      // once it has decided.
      engine_host::record_engine_choice(
          {path, engine_host::engine_choice_reason(), engine_host::engine_choice_is_gpu(), 0});
      return path;
    };
  } else {
    p.choose_build = [](const fs::path& base) {
      // Built on the first call and kept for the process, so later calls reuse the same chooser.
      // Its print does nothing, so choosing writes no messages through it.
      static engine_host::EngineBuildChoice quiet([] {
        engine_host::EngineBuildChoice::Facts facts;
        facts.print = [](const std::string&) {};
        return facts;
      }());
      auto path = quiet.choose(base);
      engine_host::record_engine_choice({path, quiet.reason(), quiet.is_gpu(), 0});
      return path;
    };
  }
  const auto timing =
      use == ProbeUse::Serve ? engine_host::GpuTiming::Timed : engine_host::GpuTiming::ListOnly;
  p.list_gpus = [timing](const fs::path& engine) -> Result<std::vector<ListedGpu>> {
    // The probe gets 30 seconds. Its failure is passed on as an error, which probe_accelerators
    // turns into an empty list.
    auto probed = engine_host::probe_gpus(engine, std::chrono::seconds(30), timing);
    if (!probed) return std::unexpected(probed.error().to_error());
    std::vector<ListedGpu> out;
    for (const auto& g : *probed) {
      ListedGpu l{g.name, static_cast<std::uint32_t>(g.backend), g.total, g.free, g.integrated};
      // Speeds are copied only for a GPU that was measured; accelerator_from takes speeds of zero
      // as not measured.
      if (g.probed) {
        l.bandwidth_bytes_per_s = g.bandwidth;
        l.flops = g.flops;
      }
      out.push_back(std::move(l));
    }
    return out;
  };
  p.gpu_memory_in_use = [] { return platform::adapter_gpu_memory_in_use(); };
  return p;
}

std::vector<v1::Accelerator> to_accelerators(const std::vector<AcceleratorFacts>& facts) {
  std::vector<v1::Accelerator> out;
  for (const auto& f : facts) {
    v1::Accelerator a;
    a.name = f.name;
    a.backend = static_cast<decltype(a.backend)>(f.backend);
    a.memory_bytes = f.memory_bytes;
    a.measured_fp16_tflops = f.measured_fp16_tflops;
    a.measured_bandwidth_gbps = f.measured_bandwidth_gbps;
    a.accuracy_gate_passed = f.accuracy_gate_passed;
    a.shares_memory = f.shares_memory;
    out.push_back(std::move(a));
  }
  return out;
}

// Total bytes of the largest GPU that probe_accelerators has listed in this process; 0 until there
// is one.
std::atomic<std::uint64_t>& largest_gpu_bytes() {
  static std::atomic<std::uint64_t> value{0};
  return value;
}

// Numbers beyond the table fall back to entry 0: 1 gives PLATFORM_LINUX, 9 gives
// PLATFORM_UNSPECIFIED.
std::string platform_name(std::uint32_t p) {
  return std::string("PLATFORM_") + kPlatformNames[p <= 6 ? p : 0];
}
std::string backend_name(std::uint32_t b) {
  return std::string("BACKEND_") + kBackendNames[b <= 13 ? b : 0];
}
std::string backend_short_name(std::uint32_t b) { return kBackendShort[b <= 13 ? b : 0]; }

AcceleratorFacts accelerator_from(const ListedGpu& gpu, std::optional<std::uint64_t> in_use) {
  AcceleratorFacts a;
  a.name = gpu.name;
  a.backend = gpu.backend;
  // A free size of 0 counts as not reported, and the total is used.
  a.memory_bytes = gpu.free_bytes != 0 ? gpu.free_bytes : gpu.total_bytes;
  // The counter can only lower the figure: with 24 GiB in total, 20 free and 6 in use, the result
  // is min(20, 18) = 18 GiB. Use at or above the total gives 0 instead of an unsigned wrap-around.
  if (in_use)
    a.memory_bytes =
        std::min(a.memory_bytes, gpu.total_bytes > *in_use ? gpu.total_bytes - *in_use : 0);
  if (gpu.flops > 0 || gpu.bandwidth_bytes_per_s > 0) {
    a.measured_fp16_tflops = static_cast<float>(gpu.flops / 1e12);
    a.measured_bandwidth_gbps = static_cast<float>(gpu.bandwidth_bytes_per_s / 1e9);
  }
  a.shares_memory = gpu.integrated;
  return a;
}

// Gives an empty list when there is no engine at the path, no lister, no answer within the wait,
// or an error from the lister. The caller cannot tell these from an engine that lists nothing.
std::vector<AcceleratorFacts> probe_accelerators(const fs::path& engine, const GpuLister& lister,
                                                 const GpuMemoryCounter& counter,
                                                 std::chrono::milliseconds wait) {
  std::error_code ec;
  if (!fs::exists(engine, ec)) return {};
  if (!lister) return {};
  // Read before the listing starts, so memory that the engine takes while probing is not counted
  // as in use.
  std::optional<std::uint64_t> in_use = counter ? counter() : std::nullopt;
  // The listing runs on a thread of its own that is not joined: an answer after the wait is
  // dropped.
  auto promise = std::make_shared<std::promise<Result<std::vector<ListedGpu>>>>();
  auto answer = promise->get_future();
  // The thread owns copies of the lister and the path and a share of the promise, since this
  // function may have returned by the time the listing ends.
  std::thread([promise, lister, engine] { promise->set_value(lister(engine)); }).detach();
  // Leaving here does not block: a future taken from a promise, unlike one from std::async, does
  // not wait in its destructor.
  if (answer.wait_for(wait) != std::future_status::ready) return {};
  auto listed = answer.get();
  if (!listed) return {};
  std::vector<AcceleratorFacts> out;
  for (const auto& gpu : *listed) {
    out.push_back(accelerator_from(gpu, in_use));
    // Backend 1 is the CPU entry, which must not raise the GPU maximum.
    if (gpu.backend != 1) {
      auto& largest = largest_gpu_bytes();
      auto seen = largest.load();
      // A failed exchange loads the current value into `seen`, so the loop retries, or stops once
      // another thread has stored a value at least as large.
      while (gpu.total_bytes > seen && !largest.compare_exchange_weak(seen, gpu.total_bytes)) {}
    }
  }
  return out;
}

// Physical cores where the system reports them, otherwise logical processors, capped so that the
// cast cannot wrap.
std::uint32_t processor_cores() {
  auto cores = platform::physical_cores();
  std::uint64_t n = cores ? *cores : platform::logical_processors();
  return static_cast<std::uint32_t>(std::min<std::uint64_t>(n, 0xffffffffu));
}

DeviceFacts describe_this_device(const EngineProbes& probes) {
  DeviceFacts d;
  d.cpu_model = platform::cpu_brand();
  d.cpu_cores = processor_cores();
  d.memory_total_bytes = platform::memory_total_bytes();
  d.name = platform::host_name();
  if (d.name == "localhost") {
    // Phones name themselves "localhost"; their model name is the better name.
    if (auto model = platform::phone_model_name()) d.name = std::move(*model);
  }
  d.platform = kPlatformLinux;
  d.os_version = platform::os_long_version();
  d.accelerators = probe_accelerators(engine_host::engine_executable_path(probes.choose_build),
                                      probes.list_gpus, probes.gpu_memory_in_use);
  return d;
}

std::string info_text(const DeviceFacts& d, const nlohmann::json& engine) {
  constexpr double kGiB = 1073741824.0;
  std::string out;
  out += fmt::format("Device       {}\n", d.name);
  out += fmt::format("Platform     {}\n", platform_name(d.platform));
  out += fmt::format("OS           {}\n", d.os_version);
  out += fmt::format("CPU          {} ({} cores)\n", d.cpu_model, d.cpu_cores);
  out += fmt::format("Memory       {:.1f} GiB\n", static_cast<double>(d.memory_total_bytes) / kGiB);
  for (const auto& a : d.accelerators)
    out += fmt::format("GPU          {} ({}, {:.1f} GiB)\n", a.name, backend_short_name(a.backend),
                       static_cast<double>(a.memory_bytes) / kGiB);
  if (d.accelerators.empty())
    out += "GPU          none that this engine can use: it computes on the processor\n";
  out += fmt::format("Agent        {}\n", d.agent_version);
  // A key that is absent or holds no string prints as empty text, so a partial engine object still
  // yields the whole page.
  auto str = [&](const char* key) {
    auto it = engine.find(key);
    return it != engine.end() && it->is_string() ? it->get<std::string>() : std::string();
  };
  out += fmt::format("Engine       {}\n", str("why"));
  // A path where no engine lies says so: nothing would run a model here.
  const std::string path = str("path");
  std::error_code ec;
  // With an error code passed in, a path that cannot be examined counts as missing instead of
  // throwing.
  const bool missing = !path.empty() && !std::filesystem::exists(path, ec);
  out += fmt::format("             {}{}\n", path,
                     missing ? " (no engine there: set TAVRIN_ENGINE to the engine program)" : "");
  auto threads = engine.find("threads_default");
  // Stays empty unless fast_cores is an integer of 0 or more. With 8 threads and 4 fast cores the
  // line reads "8 by default, 4 of them fast".
  std::string fast;
  if (auto f = engine.find("fast_cores");
      f != engine.end() && f->is_number_integer() && f->get<std::int64_t>() >= 0)
    fast = fmt::format(", {} of them fast", f->get<std::int64_t>());
  out += fmt::format("Cores        {} by default{}\n",
                     threads != engine.end() ? threads->dump() : "null", fast);
  out += fmt::format("Priority     {}\n", str("priority"));
  return out;
}

// nlohmann::json sorts object keys, so the order of these assignments does not show in the output.
// Memory stays in bytes here, and the engine object is passed through whole.
std::string info_json(const DeviceFacts& d, const nlohmann::json& engine) {
  nlohmann::json j = nlohmann::json::object();
  nlohmann::json accs = nlohmann::json::array();
  for (const auto& a : d.accelerators)
    accs.push_back(
        {{"backend", backend_name(a.backend)}, {"memory_bytes", a.memory_bytes}, {"name", a.name}});
  j["accelerators"] = accs;
  j["agent_version"] = d.agent_version;
  j["cpu_cores"] = d.cpu_cores;
  j["cpu_model"] = d.cpu_model;
  j["engine"] = engine;
  j["memory_total_bytes"] = d.memory_total_bytes;
  j["name"] = d.name;
  j["os_version"] = d.os_version;
  j["platform"] = platform_name(d.platform);
  return j.dump(2) + "\n";
}

}  // namespace tavrin::device

// File prefetchers, system queries and the GPU probe.
#include <algorithm>
#include <array>
#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>

#include <ggml-alloc.h>
#include <ggml-backend.h>
#include <ggml.h>

#include "engine.hpp"
#include "tavrin/platform/system_facts.hpp"
#include "tavrin/platform/system_load.hpp"
#include "tavrin/platform/vulkan.hpp"

namespace tavrin::engine {

std::uint64_t normalize_ranges(Ranges& ranges) {
  std::sort(ranges.begin(), ranges.end());
  Ranges kept;
  for (const auto& r : ranges) {
    if (r.first >= r.second) continue;
    if (!kept.empty() && r.first <= kept.back().second) {
      kept.back().second = std::max(kept.back().second, r.second);
    } else {
      kept.push_back(r);
    }
  }
  ranges = std::move(kept);
  std::uint64_t total = 0;
  for (const auto& [b, e] : ranges) total += e - b;
  return total;
}

void file_prefetcher::prefetch() const {
  for (const auto& [b, e] : ranges_) file_.read_ahead(b, e);
}

std::unique_ptr<file_prefetcher> make_file_prefetcher(const std::string& path, Ranges ranges) {
  auto file = platform::MappedFile::open(path);
  if (!file) return nullptr;
  normalize_ranges(ranges);
  return std::make_unique<file_prefetcher>(std::move(*file), std::move(ranges));
}

std::int32_t physical_core_count() {
  if (const auto cores = platform::physical_cores()) return static_cast<std::int32_t>(*cores);
  const unsigned h = std::thread::hardware_concurrency();
  if (h == 0) return 4;
  return static_cast<std::int32_t>(h <= 4 ? h : h / 2);
}

namespace {

// The processors the rest of the computer left free, among those this process may run on, read
// again at most every quarter second from the system's counters less this process's own time. A
// reading compares two samples, so the first is taken when a shard loads (start) and the first
// step waits out what is left of a tenth of a second after it: a step taken before any reading
// would run on every processor, however busy the computer is, and on a busy one its threads then
// wait for each other at every barrier behind the owner's work.
class FreeProcessors {
 public:
  void start() {
    if (!last_) sample(std::chrono::steady_clock::now());
  }

  double now() {
    auto t = std::chrono::steady_clock::now();
    if (!read_) {
      read_ = true;
      if (!last_) {
        sample(t);
        t = std::chrono::steady_clock::now();
      }
      if (last_ && t - at_ < kFirstGap) {
        std::this_thread::sleep_for(kFirstGap - (t - at_));
        t = std::chrono::steady_clock::now();
      }
    } else if (last_ && t - at_ < std::chrono::milliseconds(250)) {
      return free_;
    }
    sample(t);
    return free_;
  }

 private:
  static constexpr auto kFirstGap = std::chrono::milliseconds(100);

  // Takes a sample at `t`, and the free processors since the one before when there was one.
  void sample(std::chrono::steady_clock::time_point t) {
    auto all = read();
    auto own = platform::read_own_cpu_ticks();
    if (!all || !own) return;
    if (last_) free_ = platform::processors_left_free(*last_, *all, own_, *own, processors_);
    last_ = all;
    own_ = *own;
    at_ = t;
  }

  // The usable processors' own counters when the system lists them all, else the whole computer's.
  std::optional<platform::CpuTimes> read() {
    const auto each = platform::read_per_cpu_times();
    if (!usable_.empty() && usable_.back() < each.size()) {
      platform::CpuTimes sum;
      for (unsigned i : usable_) {
        sum.busy += each[i].busy;
        sum.total += each[i].total;
        sum.stolen += each[i].stolen;
      }
      processors_ = static_cast<unsigned>(usable_.size());
      return sum;
    }
    processors_ = whole_;
    return platform::read_cpu_times();
  }

  std::vector<unsigned> usable_ = platform::usable_processors();
  unsigned whole_ =
      static_cast<unsigned>(std::max<std::uint64_t>(platform::logical_processors(), 1));
  unsigned processors_ = usable_.empty() ? whole_ : static_cast<unsigned>(usable_.size());
  std::optional<platform::CpuTimes> last_;
  std::uint64_t own_ = 0;
  std::chrono::steady_clock::time_point at_;
  bool read_ = false;  // whether a step has asked already
  double free_ = processors_;
};

FreeProcessors& free_processors() {
  static FreeProcessors free;
  return free;
}

}  // namespace

void start_reading_free_processors() { free_processors().start(); }

std::int32_t compute_threads(std::int32_t wanted) {
  // The compute threads wait for each other at every step of the graph, so a thread that has to
  // share its processor with the owner's work (which comes first) holds all the others: run on
  // no more threads than the processors the rest of the computer leaves free, and on one at least.
  const double left = free_processors().now();
  const auto fit = static_cast<std::int32_t>(left + 0.2);
  return std::clamp(fit, 1, std::max(wanted, 1));
}

void admit_vulkan_devices() {
  const char* admit = std::getenv("TAVRIN_VULKAN_CPU_DEVICES");
  if (admit == nullptr || std::string_view(admit) != "1" ||
      std::getenv("GGML_VK_VISIBLE_DEVICES") != nullptr)
    return;
  // The library's own choice skips CPU-type devices, so the list is written out: what it would
  // take (GPUs with 16-bit storage, one entry per physical device however many drivers show it)
  // and the CPU-type devices with them.
  const auto devices = platform::vulkan_devices();
  std::vector<std::array<std::uint8_t, 16>> taken;
  std::string list;
  for (std::size_t i = 0; i < devices.size(); ++i) {
    const auto& d = devices[i];
    using T = platform::VulkanDeviceType;
    if (d.type != T::DiscreteGpu && d.type != T::IntegratedGpu && d.type != T::Cpu) continue;
    if (!d.storage_16bit || std::find(taken.begin(), taken.end(), d.uuid) != taken.end()) continue;
    taken.push_back(d.uuid);
    if (!list.empty()) list += ',';
    list += std::to_string(i);
  }
  if (!list.empty()) ::setenv("GGML_VK_VISIBLE_DEVICES", list.c_str(), 0);
}

Status tv_gpu_probe(std::uint32_t gpu, std::uint32_t budget_ms, double* bandwidth, double* flops) {
  if (!bandwidth || !flops)
    return set_error(Status::InvalidArgument, "bandwidth_bytes_per_s and flops are required");
  *bandwidth = 0;
  *flops = 0;
  engine_init_once();
  std::vector<ggml_backend_dev_t> gpus;
  for (size_t i = 0; i < ggml_backend_dev_count(); ++i) {
    auto* d = ggml_backend_dev_get(i);
    auto t = ggml_backend_dev_type(d);
    if (t == GGML_BACKEND_DEVICE_TYPE_GPU || t == GGML_BACKEND_DEVICE_TYPE_IGPU) gpus.push_back(d);
  }
  if (gpu >= gpus.size())
    return set_error(Status::InvalidArgument, "there is no GPU " + std::to_string(gpu));
  clear_error();
  ggml_backend_t backend = ggml_backend_dev_init(gpus[gpu], nullptr);
  if (!backend) return set_error(Status::Backend, "the GPU could not be started");
  ggml_init_params ip{};
  ip.mem_size = ggml_tensor_overhead() * 8 + ggml_graph_overhead() * 2;
  ip.no_alloc = true;
  ggml_context* ctx = ggml_init(ip);
  ggml_tensor* m = ggml_new_tensor_2d(ctx, GGML_TYPE_F16, 4096, 8192);
  ggml_tensor* v = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, 4096, 1);
  ggml_tensor* blk = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, 4096, 256);
  ggml_cgraph* g1 = ggml_new_graph(ctx);
  ggml_build_forward_expand(g1, ggml_mul_mat(ctx, m, v));
  ggml_cgraph* g2 = ggml_new_graph(ctx);
  ggml_build_forward_expand(g2, ggml_mul_mat(ctx, m, blk));
  ggml_backend_buffer_t buf = ggml_backend_alloc_ctx_tensors(ctx, backend);
  Status st = Status::Ok;
  if (!buf) {
    st = set_error(Status::OutOfMemory, "the GPU has no room for the 64 MiB test matrix");
  } else {
    ggml_backend_buffer_clear(buf, 0);
    const std::uint32_t half = std::max<std::uint32_t>(budget_ms, 2) / 2;
    auto rate = [&](ggml_cgraph* g) -> double {
      if (ggml_backend_graph_compute(backend, g) != GGML_STATUS_SUCCESS) return 0;
      const auto t0 = std::chrono::steady_clock::now();
      std::uint64_t runs = 0;
      for (;;) {
        if (ggml_backend_graph_compute(backend, g) != GGML_STATUS_SUCCESS) return 0;
        ++runs;
        const auto el = std::chrono::steady_clock::now() - t0;
        if (std::chrono::duration_cast<std::chrono::milliseconds>(el).count() >= half)
          return static_cast<double>(runs) / std::chrono::duration<double>(el).count();
      }
    };
    *bandwidth = static_cast<double>(ggml_nbytes(m)) * rate(g1);
    *flops = rate(g2) * 2.0 * 4096 * 8192 * 256;
    if (*bandwidth <= 0 || *flops <= 0) st = set_error(Status::Backend, "the GPU failed the test");
    ggml_backend_buffer_free(buf);
  }
  ggml_free(ctx);
  ggml_backend_free(backend);
  return st;
}

}  // namespace tavrin::engine

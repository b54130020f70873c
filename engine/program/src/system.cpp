// File prefetchers, system queries and the GPU probe.
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <set>
#include <string>
#include <thread>

#include "engine.hpp"
#include "ggml-alloc.h"
#include "ggml-backend.h"
#include "ggml.h"

namespace tavrin::engine {
namespace {

class mapped_prefetcher final : public file_prefetcher {
 public:
  mapped_prefetcher(void* view, std::size_t size, Ranges ranges) : view_(view), size_(size), ranges_(std::move(ranges)) {}
  ~mapped_prefetcher() override { ::munmap(view_, size_); }
  void prefetch() override {
    for (const auto& [b, e] : ranges_) {
      if (b >= size_) continue;
      const std::uint64_t page = static_cast<std::uint64_t>(::sysconf(_SC_PAGESIZE));
      const std::uint64_t start = b / page * page;
      const std::uint64_t end = std::min<std::uint64_t>(e, size_);
      ::madvise(static_cast<char*>(view_) + start, end - start, MADV_WILLNEED);
    }
  }

 private:
  void* view_;
  std::size_t size_;
  Ranges ranges_;
};

}  // namespace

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

std::unique_ptr<file_prefetcher> make_file_prefetcher(const std::string& path, Ranges ranges) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return nullptr;
  struct stat st {};
  if (::fstat(fd, &st) != 0 || st.st_size <= 0) {
    ::close(fd);
    return nullptr;
  }
  void* view = ::mmap(nullptr, static_cast<std::size_t>(st.st_size), PROT_READ, MAP_SHARED, fd, 0);
  ::close(fd);
  if (view == MAP_FAILED) return nullptr;
  normalize_ranges(ranges);
  return std::make_unique<mapped_prefetcher>(view, static_cast<std::size_t>(st.st_size), std::move(ranges));
}

std::int32_t physical_core_count() {
  // Distinct (package, core) pairs of the online processors.
  std::set<std::pair<std::string, std::string>> cores;
  const long n = ::sysconf(_SC_NPROCESSORS_CONF);
  for (long i = 0; i < n; ++i) {
    const std::string base = "/sys/devices/system/cpu/cpu" + std::to_string(i) + "/topology/";
    std::ifstream pk(base + "physical_package_id"), co(base + "core_id");
    std::string p, c;
    if (pk >> p && co >> c) cores.emplace(p, c);
  }
  if (!cores.empty()) return static_cast<std::int32_t>(cores.size());
  const unsigned h = std::thread::hardware_concurrency();
  if (h == 0) return 4;
  return static_cast<std::int32_t>(h <= 4 ? h : h / 2);
}

std::uint64_t available_memory() {
  std::uint64_t avail = 0;
  std::ifstream mi("/proc/meminfo");
  std::string key;
  std::uint64_t kb = 0;
  std::string unit;
  while (mi >> key >> kb) {
    std::getline(mi, unit);
    if (key == "MemAvailable:") {
      avail = kb * 1024;
      break;
    }
  }
  // The process's own data limit plays the part of a job's memory limit.
  struct rlimit lim {};
  std::uint64_t limit = 0;
  if (::getrlimit(RLIMIT_DATA, &lim) == 0 && lim.rlim_cur != RLIM_INFINITY) limit = lim.rlim_cur;
  if (avail == 0) return limit;
  if (limit == 0) return avail;
  return std::min(avail, limit);
}

tv_status tv_gpu_probe(std::uint32_t gpu, std::uint32_t budget_ms, double* bandwidth, double* flops) {
  if (!bandwidth || !flops) return set_error(TV_INVALID_ARGUMENT, "bandwidth_bytes_per_s and flops are required");
  *bandwidth = 0;
  *flops = 0;
  engine_init_once();
  std::vector<ggml_backend_dev_t> gpus;
  for (size_t i = 0; i < ggml_backend_dev_count(); ++i) {
    auto* d = ggml_backend_dev_get(i);
    auto t = ggml_backend_dev_type(d);
    if (t == GGML_BACKEND_DEVICE_TYPE_GPU || t == GGML_BACKEND_DEVICE_TYPE_IGPU) gpus.push_back(d);
  }
  if (gpu >= gpus.size()) return set_error(TV_INVALID_ARGUMENT, "there is no GPU " + std::to_string(gpu));
  clear_error();
  ggml_backend_t backend = ggml_backend_dev_init(gpus[gpu], nullptr);
  if (!backend) return set_error(TV_BACKEND_ERROR, "the GPU could not be started");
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
  tv_status st = TV_OK;
  if (!buf) {
    st = set_error(TV_OUT_OF_MEMORY, "the GPU has no room for the 64 MiB test matrix");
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
    if (*bandwidth <= 0 || *flops <= 0) st = set_error(TV_BACKEND_ERROR, "the GPU failed the test");
    ggml_backend_buffer_free(buf);
  }
  ggml_free(ctx);
  ggml_backend_free(backend);
  return st;
}

}  // namespace tavrin::engine

// The processor and disk measurements of the start-up.
#include "measure.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <fstream>
#include <thread>
#include <vector>

#include "tavrin/common/files.hpp"

namespace tavrin::service::node {
namespace {

using Clock = std::chrono::steady_clock;
constexpr auto kRun = std::chrono::seconds(1);
constexpr std::size_t kCopyBytes = 8u << 20;  // per thread, twice
constexpr std::size_t kDiskBytes = 16u << 20;

template <class Work>
double run_on_threads(std::uint32_t threads, Work work) {
  std::vector<double> done(threads, 0);
  std::vector<std::thread> pool;
  const auto start = Clock::now();
  for (std::uint32_t t = 0; t < threads; ++t) pool.emplace_back([&, t] { done[t] = work(start + kRun); });
  for (auto& th : pool) th.join();
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  double total = 0;
  for (double d : done) total += d;
  return seconds > 0 ? total / seconds : 0;
}

}  // namespace

ProcessorSpeed processor_measurement(std::uint32_t threads) {
  threads = std::max<std::uint32_t>(threads, 1);
  ProcessorSpeed speed;
  speed.bytes_per_second = run_on_threads(threads, [](Clock::time_point until) {
    std::vector<std::uint8_t> a(kCopyBytes, 1), b(kCopyBytes, 2);
    double bytes = 0;
    while (Clock::now() < until) {
      std::memcpy(b.data(), a.data(), kCopyBytes);
      std::swap(a, b);
      bytes += 2.0 * kCopyBytes;  // read and written
    }
    return bytes;
  });
  speed.flops = run_on_threads(threads, [](Clock::time_point until) {
    float x[16], y[16];
    for (int i = 0; i < 16; ++i) x[i] = 1.0f + static_cast<float>(i) * 1e-3f, y[i] = 0.5f;
    double ops = 0;
    while (Clock::now() < until) {
      for (int r = 0; r < 4096; ++r)
        for (int i = 0; i < 16; ++i) y[i] = y[i] * 0.999f + x[i];
      ops += 2.0 * 4096 * 16;
    }
    volatile float sink = y[0];
    (void)sink;
    return ops;
  });
  return speed;
}

double disk_read_bytes_per_second(const std::filesystem::path& folder) {
  const auto path = folder / ".disk-speed";
  std::vector<std::uint8_t> data(kDiskBytes, 0x5a);
  if (!write_file_atomic(path, data)) return 0;
  const auto start = Clock::now();
  auto read = read_file(path, kDiskBytes);
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  std::error_code ec;
  std::filesystem::remove(path, ec);
  if (!read || seconds <= 0) return 0;
  return static_cast<double>(read->size()) / seconds;
}

}  // namespace tavrin::service::node

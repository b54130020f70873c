// The processor and memory measurement of this device.
#include "tavrin/device/profile.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <latch>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "tavrin/common/files.hpp"

namespace tavrin::device {
namespace {

using Clock = std::chrono::steady_clock;

// Each thread walks a buffer of its own of 4,194,304 eight-byte words; one small enough for the
// nearest caches would measure those instead of memory.
constexpr std::size_t kMemoryBytes = 32u << 20;
constexpr std::size_t kMemoryWords = kMemoryBytes / sizeof(std::uint64_t);
constexpr std::size_t kComputeLength = 1024;
// The clock is read once per 64 passes, which keeps its cost small beside the arithmetic.
constexpr int kPassesPerBlock = 64;
// A kept profile is a few numbers and a processor's name; anything longer is not one.
constexpr std::uint64_t kProfileFileLimit = 4096;

// Makes the compiler treat `p` as read and all memory as possibly changed, so that no pass over a
// buffer is folded away or merged with the next.
inline void keep(const void* p) {
#if defined(__GNUC__)
  asm volatile("" : : "r"(p) : "memory");
#else
  static volatile const void* sink;
  sink = p;
#endif
}

double seconds_since(Clock::time_point start) {
  const auto elapsed = std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - start);
  return static_cast<double>(elapsed.count()) / 1e9;
}

// No elapsed time gives 0, a rate that read_kept_profile refuses.
double rate(double amount, double seconds) { return seconds > 0 ? amount / seconds : 0; }

// Bytes read per second by one thread. Filling the buffer touches its pages before the clock
// starts, so that cost is not measured. The pass under way when time runs out is finished, hence
// the division by the real elapsed time and not by `duration`.
double memory_loop(std::chrono::nanoseconds duration) {
  std::vector<std::uint64_t> buffer(kMemoryWords, 1);
  const auto start = Clock::now();
  double bytes = 0;
  std::uint64_t sum = 0;
  while (Clock::now() - start < duration) {
    keep(buffer.data());
    for (std::uint64_t word : buffer) sum += word;  // unsigned: wraps around
    keep(&sum);
    bytes += static_cast<double>(kMemoryBytes);
  }
  return rate(bytes, seconds_since(start));
}

// Floating-point operations per second of one thread. A fused multiply-add counts as two, so one
// block is 64 × 1024 × 2 = 131,072 operations.
double compute_loop(std::chrono::nanoseconds duration) {
  std::vector<float> a(kComputeLength, 1.000001f), b(kComputeLength, 0.999999f),
      acc(kComputeLength, 0.0f);
  const auto start = Clock::now();
  double passes = 0;
  while (Clock::now() - start < duration) {
    for (int pass = 0; pass < kPassesPerBlock; ++pass) {
      for (std::size_t i = 0; i < kComputeLength; ++i) acc[i] = std::fma(a[i], b[i], acc[i]);
      keep(acc.data());
    }
    passes += kPassesPerBlock;
  }
  return rate(passes * 2.0 * kComputeLength, seconds_since(start));
}

// Starts the threads, lets them go together, waits for all and adds their rates.
double on_threads(std::uint32_t threads, std::chrono::nanoseconds duration,
                  double (*loop)(std::chrono::nanoseconds)) {
  // Each thread writes its own element, and the sum is read after the joins, so no lock is needed.
  std::vector<double> rates(threads, 0);
  std::latch go(1);
  {
    std::vector<std::jthread> pool;
    pool.reserve(threads);
    for (std::uint32_t t = 0; t < threads; ++t)
      pool.emplace_back([&, t] {
        // Without this wait the first threads would measure for a while with the memory and
        // processor less loaded than later.
        go.wait();
        rates[t] = loop(duration);
      });
    go.count_down();
  }  // joins every thread
  double total = 0;
  for (double r : rates) total += r;
  return total;
}

}  // namespace

// Halves whole seconds and the remainder apart; an odd second lost by the integer division comes
// back as 500 ms. For 3.5 s: 1 s + 250 ms + 500 ms = 1.75 s.
std::chrono::nanoseconds half_duration(std::chrono::nanoseconds duration) {
  const auto whole = std::chrono::duration_cast<std::chrono::seconds>(duration);
  const auto nanos = duration - whole;
  auto half = std::chrono::duration_cast<std::chrono::nanoseconds>(whole / 2) + nanos / 2;
  if (whole.count() % 2 != 0) half += std::chrono::milliseconds(500);
  return half;
}

// The two loops run one after the other, each on all threads, so they do not compete. A count of 0
// is measured as one thread.
DeviceProfile measure_device(std::uint32_t threads, std::chrono::nanoseconds duration) {
  threads = std::max<std::uint32_t>(threads, 1);
  const auto half = half_duration(duration);
  DeviceProfile profile;
  profile.memory = on_threads(threads, half, &memory_loop);
  profile.compute = on_threads(threads, half, &compute_loop);
  return profile;
}

// Holds the caller for about two seconds, one for each loop.
DeviceProfile measure_device_blocking(std::uint32_t threads) {
  return measure_device(threads, std::chrono::seconds(2));
}

// Gives a profile only if it was kept for the same processor model and thread count. Every failure
// gives the same empty result, so the caller need not tell a missing file from a damaged or
// outdated one.
std::optional<DeviceProfile> read_kept_profile(const std::filesystem::path& data,
                                               const ProfileBasis& basis) {
  auto bytes = read_file(data / kProfileFile, kProfileFileLimit);
  if (!bytes) return std::nullopt;
  // The last argument turns exceptions off: text that is not JSON gives a discarded value, which
  // the is_object check refuses.
  const auto json = nlohmann::json::parse(bytes->begin(), bytes->end(), nullptr, false);
  if (!json.is_object()) return std::nullopt;
  const auto model = json.find("cpu_model");
  const auto threads = json.find("threads");
  const auto memory = json.find("memory");
  const auto compute = json.find("compute");
  if (model == json.end() || !model->is_string() || threads == json.end() ||
      !threads->is_number_unsigned() || memory == json.end() || !memory->is_number() ||
      compute == json.end() || !compute->is_number())
    return std::nullopt;
  // Compared in 64 bits, so 4,294,967,304 in the file does not pass for 8 threads.
  if (model->get<std::string>() != basis.cpu_model ||
      threads->get<std::uint64_t>() != basis.threads)
    return std::nullopt;
  DeviceProfile profile{memory->get<double>(), compute->get<double>()};
  // A rate that no measurement gives is a damaged file: measure again.
  if (!std::isfinite(profile.memory) || !std::isfinite(profile.compute) || profile.memory <= 0 ||
      profile.compute <= 0)
    return std::nullopt;
  return profile;
}

// The keys must match those in read_kept_profile. A rate that is not finite is dumped as null,
// which the reader then refuses as not a number.
Result<void> keep_profile(const std::filesystem::path& data, const ProfileBasis& basis,
                          const DeviceProfile& profile) {
  const nlohmann::ordered_json json{{"cpu_model", basis.cpu_model},
                                    {"threads", basis.threads},
                                    {"memory", profile.memory},
                                    {"compute", profile.compute}};
  return write_file_atomic(data / kProfileFile, json.dump() + "\n");
}

}  // namespace tavrin::device

// The processor and disk measurements of the start-up.
#include "tavrin/service/watches/measure.hpp"

#include <chrono>
#include <vector>

#include <spdlog/spdlog.h>

#include "tavrin/common/files.hpp"
#include "tavrin/device/profile.hpp"

namespace tavrin::service::watches {
namespace fs = std::filesystem;
namespace {

using Clock = std::chrono::steady_clock;
// 16 MiB (16,777,216 bytes), both the size written and the limit for reading it back.
constexpr std::size_t kDiskBytes = 16u << 20;

}  // namespace

ProcessorSpeed processor_measurement(std::uint32_t threads) {
  const device::DeviceProfile profile = device::measure_device_blocking(threads);
  return ProcessorSpeed{.bytes_per_second = profile.memory, .flops = profile.compute};
}

// A kept profile is looked up by processor model and thread count, and a match skips the
// measurement. Otherwise this measures and keeps the result for the next start.
ProcessorSpeed start_up_processor(const KeptProfileAt& at) {
  if (auto kept =
          device::read_kept_profile(at.data, device::ProfileBasis{at.cpu_model, at.threads}))
    return ProcessorSpeed{.bytes_per_second = kept->memory, .flops = kept->compute};
  const ProcessorSpeed speed = processor_measurement(at.threads);
  keep_processor_speed(at, speed);
  return speed;
}

void keep_processor_speed(const KeptProfileAt& at, const ProcessorSpeed& speed) {
  // Zero or negative figures mark a failed measurement. Keeping them would make later starts read
  // them back instead of measuring.
  if (speed.bytes_per_second <= 0 || speed.flops <= 0) return;
  // A profile that cannot be kept only costs the next start its measurement again.
  auto kept = device::keep_profile(at.data, device::ProfileBasis{at.cpu_model, at.threads},
                                   device::DeviceProfile{speed.bytes_per_second, speed.flops});
  if (!kept) spdlog::info("keeping the device profile: {}", kept.error().message);
}

double disk_read_bytes_per_second(const std::filesystem::path& folder) {
  const auto path = folder / ".disk-speed";
  std::vector<std::uint8_t> data(kDiskBytes, 0x5a);
  if (!write_file_atomic(path, data)) return 0;
  const auto start = Clock::now();
  auto read = read_file(path, kDiskBytes);
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  std::error_code ec;
  // Removed before the result is checked, so a failed read leaves no scratch file behind; the
  // error code keeps a failed removal from throwing.
  std::filesystem::remove(path, ec);
  // The time check also prevents a division by zero when the clock shows no progress.
  if (!read || seconds <= 0) return 0;
  return static_cast<double>(read->size()) / seconds;
}

}  // namespace tavrin::service::watches

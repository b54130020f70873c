// The processor and disk measurements of the start-up.
#include "measure.hpp"

#include <chrono>
#include <vector>

#include "tavrin/commands/profile.hpp"
#include "tavrin/common/files.hpp"

namespace tavrin::service::node {
namespace {

using Clock = std::chrono::steady_clock;
// 16 shifted left by 20 is 16777216 bytes, or 16 MiB.
constexpr std::size_t kDiskBytes = 16u << 20;

}  // namespace

ProcessorSpeed processor_measurement(std::uint32_t threads) {
  const commands::DeviceProfile profile = commands::measure_device_blocking(threads);
  return ProcessorSpeed{.bytes_per_second = profile.memory, .flops = profile.compute};
}

double disk_read_bytes_per_second(const std::filesystem::path& folder) {
  const auto path = folder / ".disk-speed";
  std::vector<std::uint8_t> data(kDiskBytes, 0x5a);
  if (!write_file_atomic(path, data)) return 0;
  const auto start = Clock::now();
  auto read = read_file(path, kDiskBytes);
  // The clock stops before the file is removed, so the deletion is not counted.
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  std::error_code ec;
  // Runs even when the read failed, and the error_code form keeps a failed removal from throwing.
  std::filesystem::remove(path, ec);
  // Also keeps the division from a zero time. 16 MiB read in 0.01 seconds gives 1677721600 bytes
  // per second.
  if (!read || seconds <= 0) return 0;
  return static_cast<double>(read->size()) / seconds;
}

}  // namespace tavrin::service::node

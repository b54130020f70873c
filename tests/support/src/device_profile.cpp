// Device profiles laid down for the services that tests start.
#include "tavrin/test_support/device_profile.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <mutex>

#include "tavrin/device/budget.hpp"
#include "tavrin/device/description.hpp"
#include "tavrin/device/profile.hpp"
#include "tavrin/platform/system_facts.hpp"

namespace tavrin::test_support {
namespace {

// One measurement per number of threads for the whole test program, under a lock: tests start
// services on several threads.
device::DeviceProfile measured_profile(std::uint32_t threads) {
  static std::mutex lock;
  static std::map<std::uint32_t, device::DeviceProfile> measured;
  std::lock_guard hold(lock);
  auto it = measured.find(threads);
  if (it == measured.end())
    it = measured.emplace(threads, device::measure_device(threads, std::chrono::milliseconds(200)))
             .first;
  return it->second;
}

void keep(const std::filesystem::path& data, const std::string& cpu_model, std::uint32_t cores) {
  // The threads the start-up measures on: those of a device without a budget.
  const std::uint32_t threads = device::offered_cores(std::nullopt, cores);
  std::error_code ec;
  std::filesystem::create_directories(data, ec);
  auto kept = device::keep_profile(data, device::ProfileBasis{cpu_model, threads},
                                   measured_profile(threads));
  if (!kept)
    ADD_FAILURE() << "keeping the device profile in " << data << ": " << kept.error().message;
}

}  // namespace

void keep_device_profile(const std::filesystem::path& data) {
  keep(data, platform::cpu_brand(), device::processor_cores());
}

void keep_device_profile(const std::filesystem::path& data, const v1::DeviceInfo& device) {
  keep(data, device.cpu_model, device.cpu_cores);
}

}  // namespace tavrin::test_support

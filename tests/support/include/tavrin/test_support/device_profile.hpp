#pragma once
// A device profile laid down in a data folder before a service starts on it, as a service keeps
// one after its first start: the service reuses it rather than keep every core busy for two
// seconds, which tests that start services by the dozen cannot afford.
#include <filesystem>

#include "tavrin/v1/device.hpp"

namespace tavrin::test_support {

// The profile of this machine, as `serve` describes it, in `data` (made when missing). The numbers
// are measured once per test program, briefly, so that plans see this machine's real rates.
void keep_device_profile(const std::filesystem::path& data);
// The same for a service started in the test's own process with the description `device`.
void keep_device_profile(const std::filesystem::path& data, const v1::DeviceInfo& device);

}  // namespace tavrin::test_support

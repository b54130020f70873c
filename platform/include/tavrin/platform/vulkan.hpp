#pragma once
// What the system offers for Vulkan.
#include <array>
#include <cstdint>
#include <string>
#include <vector>

namespace tavrin::platform {

// Whether the Vulkan loader that a GPU build links against is installed; only its presence is
// asked, nothing stays loaded.
[[nodiscard]] bool vulkan_loader_present();

// The kinds of device that Vulkan names (VkPhysicalDeviceType).
enum class VulkanDeviceType : std::uint8_t { Other, IntegratedGpu, DiscreteGpu, VirtualGpu, Cpu };

struct VulkanDevice {
  std::string name;
  VulkanDeviceType type = VulkanDeviceType::Other;
  std::array<std::uint8_t, 16> uuid{};  // the same device seen through two drivers shares it
  bool storage_16bit = false;           // 16-bit storage buffers, which the inference library needs
};

// The physical devices of every installed driver, in the loader's order (the order that the
// inference library's device indices count in); empty without a loader, a driver or a device.
// It makes an instance of its own and destroys it before it returns.
[[nodiscard]] std::vector<VulkanDevice> vulkan_devices();

}  // namespace tavrin::platform

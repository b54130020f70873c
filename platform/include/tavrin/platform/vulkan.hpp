#pragma once
// What the system offers for Vulkan.

namespace tavrin::platform {

// Whether the Vulkan loader that a GPU build links against is installed; only its presence is
// asked, nothing stays loaded.
[[nodiscard]] bool vulkan_loader_present();

}  // namespace tavrin::platform

// The Vulkan loader's presence, asked of the dynamic linker.
#include "tavrin/platform/vulkan.hpp"

#include <dlfcn.h>

namespace tavrin::platform {

bool vulkan_loader_present() {
  void* h = ::dlopen("libvulkan.so.1", RTLD_LAZY | RTLD_LOCAL);
  if (!h) return false;
  ::dlclose(h);
  return true;
}

}  // namespace tavrin::platform

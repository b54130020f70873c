// The Vulkan loader's presence and its list of devices, asked of the dynamic linker: nothing
// links the loader, so a computer without one still runs every program.
#include "tavrin/platform/vulkan.hpp"

#include <dlfcn.h>

#include <cstring>

#define VK_NO_PROTOTYPES
#include <vulkan/vulkan_core.h>

namespace tavrin::platform {
namespace {

VulkanDeviceType type_of(VkPhysicalDeviceType t) {
  switch (t) {
    case VK_PHYSICAL_DEVICE_TYPE_INTEGRATED_GPU: return VulkanDeviceType::IntegratedGpu;
    case VK_PHYSICAL_DEVICE_TYPE_DISCRETE_GPU: return VulkanDeviceType::DiscreteGpu;
    case VK_PHYSICAL_DEVICE_TYPE_VIRTUAL_GPU: return VulkanDeviceType::VirtualGpu;
    case VK_PHYSICAL_DEVICE_TYPE_CPU: return VulkanDeviceType::Cpu;
    default: return VulkanDeviceType::Other;
  }
}

}  // namespace

bool vulkan_loader_present() {
  // Tells only that the library loads; there may still be no driver or device. The handle is
  // closed at once because nothing is called through it.
  void* h = ::dlopen("libvulkan.so.1", RTLD_LAZY | RTLD_LOCAL);
  if (!h) return false;
  ::dlclose(h);
  return true;
}

// Creates a short-lived instance, asks it for each device and tears everything down again. A
// missing loader, a failed instance or an absent entry point all give an empty list, so callers
// can't tell these from a computer without devices.
std::vector<VulkanDevice> vulkan_devices() {
  void* lib = ::dlopen("libvulkan.so.1", RTLD_NOW | RTLD_LOCAL);
  if (!lib) return {};
  std::vector<VulkanDevice> out;
  auto get_instance_proc =
      reinterpret_cast<PFN_vkGetInstanceProcAddr>(::dlsym(lib, "vkGetInstanceProcAddr"));
  // vkCreateInstance is one of the few functions that can be looked up with a null instance; the
  // others need the instance made below.
  auto create =
      get_instance_proc
          ? reinterpret_cast<PFN_vkCreateInstance>(get_instance_proc(nullptr, "vkCreateInstance"))
          : nullptr;
  VkInstance instance = VK_NULL_HANDLE;
  VkApplicationInfo app{};
  app.sType = VK_STRUCTURE_TYPE_APPLICATION_INFO;
  app.pApplicationName = "tavrin";
  app.apiVersion = VK_API_VERSION_1_1;  // for the device's UUID and features
  VkInstanceCreateInfo info{};
  info.sType = VK_STRUCTURE_TYPE_INSTANCE_CREATE_INFO;
  info.pApplicationInfo = &app;
  // From here on the instance exists, and each path through this block reaches the destroy call at
  // its end.
  if (create && create(&info, nullptr, &instance) == VK_SUCCESS) {
    auto proc = [&](const char* name) { return get_instance_proc(instance, name); };
    auto destroy = reinterpret_cast<PFN_vkDestroyInstance>(proc("vkDestroyInstance"));
    auto enumerate =
        reinterpret_cast<PFN_vkEnumeratePhysicalDevices>(proc("vkEnumeratePhysicalDevices"));
    auto properties = reinterpret_cast<PFN_vkGetPhysicalDeviceProperties2>(
        proc("vkGetPhysicalDeviceProperties2"));
    auto features =
        reinterpret_cast<PFN_vkGetPhysicalDeviceFeatures2>(proc("vkGetPhysicalDeviceFeatures2"));
    std::uint32_t count = 0;
    // The first call, with no array, only asks for the number of devices; the second fills an
    // array of that size.
    if (enumerate && properties && features && enumerate(instance, &count, nullptr) == VK_SUCCESS &&
        count != 0) {
      std::vector<VkPhysicalDevice> devices(count);
      // VK_INCOMPLETE (a device went away between the two calls) still lists the ones that stayed.
      const VkResult listed = enumerate(instance, &count, devices.data());
      if (listed == VK_SUCCESS || listed == VK_INCOMPLETE) {
        // The second call wrote back how many handles it filled. Slots past that number hold no
        // device and must not be queried.
        devices.resize(count);
        for (VkPhysicalDevice d : devices) {
          VkPhysicalDeviceIDProperties id{};
          id.sType = VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_ID_PROPERTIES;
          VkPhysicalDeviceProperties2 p{};
          p.sType = VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_PROPERTIES_2;
          // Chaining id makes the same call fill in the UUID. Both structures need their sType
          // set, as the driver recognises them by it, and id has to live until the call returns.
          p.pNext = &id;
          properties(d, &p);
          VkPhysicalDevice16BitStorageFeatures storage{};
          storage.sType = VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_16BIT_STORAGE_FEATURES;
          VkPhysicalDeviceFeatures2 f{};
          f.sType = VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_FEATURES_2;
          // The 16-bit storage flag arrives through the chain in the same way.
          f.pNext = &storage;
          features(d, &f);
          VulkanDevice v;
          // The name lies in a fixed array; strnlen keeps the read inside it.
          v.name.assign(p.properties.deviceName,
                        ::strnlen(p.properties.deviceName, sizeof p.properties.deviceName));
          v.type = type_of(p.properties.deviceType);
          std::memcpy(v.uuid.data(), id.deviceUUID, v.uuid.size());
          v.storage_16bit = storage.storageBuffer16BitAccess == VK_TRUE;
          out.push_back(std::move(v));
        }
      }
    }
    // Must come before dlclose, since the code of destroy lives in the library.
    if (destroy) destroy(instance, nullptr);
  }
  ::dlclose(lib);
  return out;
}

}  // namespace tavrin::platform

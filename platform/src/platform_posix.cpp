#include "tavrin/platform/platform.hpp"

namespace tavrin::platform {

std::string_view os_name() {
#if defined(__APPLE__)
  return "macos";
#elif defined(_WIN32)
  return "windows";
#else
  return "linux";
#endif
}

}  // namespace tavrin::platform

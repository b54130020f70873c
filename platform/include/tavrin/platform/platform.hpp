#pragma once
// Facts about the operating system this build runs on.
#include <string_view>

namespace tavrin::platform {

// "linux", "windows" or "macos".
std::string_view os_name();

}  // namespace tavrin::platform

// This process's id on POSIX systems.
#include "tavrin/platform/process_id.hpp"

#include <unistd.h>

namespace tavrin::platform {

std::uint32_t this_process_id() { return static_cast<std::uint32_t>(::getpid()); }

}  // namespace tavrin::platform

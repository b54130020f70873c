// This process's number on POSIX systems.
#include "tavrin/platform/process_id.hpp"

#include <unistd.h>

namespace tavrin::platform {

std::uint64_t this_process_id() { return static_cast<std::uint64_t>(::getpid()); }

}  // namespace tavrin::platform

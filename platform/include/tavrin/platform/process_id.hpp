#pragma once
// This process's number, as the system gives it: unique among the processes running now.
#include <cstdint>

namespace tavrin::platform {

std::uint64_t this_process_id();

}  // namespace tavrin::platform
